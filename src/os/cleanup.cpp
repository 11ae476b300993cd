// The temporary profile files in flight, for the signal handlers: one fixed
// table shared by every thread, filled and emptied without a lock, read by
// a handler that may interrupt any of them.
#include "os/cleanup.hpp"
#include "os/replace.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace lumacut::os {

namespace {

// Each slot is free, being filled, or listed; the handler only reads paths
// that were complete when listed. 128 slots of 2 KiB: small enough that a
// tight address-space limit still lets the process start, enough for every
// writer of a batch run.
constexpr int kTempSlots = 128;
constexpr std::size_t kSlotPath = 2048;
enum SlotState : int { kFree, kFilling, kListed };
std::atomic<int> slot_state[kTempSlots];
char slot_path[kTempSlots][kSlotPath];

} // namespace

int list_temp(const char *path)
{
	const std::size_t n = std::strlen(path);
	if (n >= kSlotPath)
		return -1;
	for (;;) {
		for (int i = 0; i < kTempSlots; ++i) {
			int expected = kFree;
			if (!slot_state[i].compare_exchange_strong(expected, kFilling, std::memory_order_acquire))
				continue;
			std::memcpy(slot_path[i], path, n + 1);
			slot_state[i].store(kListed, std::memory_order_release);
			return i;
		}
		// More writers than slots: wait for one to finish.
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
}

void unlist_temp(int slot)
{
	if (slot >= 0)
		slot_state[slot].store(kFree, std::memory_order_release);
}

void remove_listed_temps()
{
	for (int i = 0; i < kTempSlots; ++i)
		if (slot_state[i].load(std::memory_order_acquire) == kListed)
			remove_file(slot_path[i]);
}

} // namespace lumacut::os
