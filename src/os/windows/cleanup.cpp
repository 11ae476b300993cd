// The stop signals on Windows: Ctrl-C and Ctrl-Break reach the C runtime's
// SIGINT handler on a thread of their own, SIGTERM comes from raise().
#include "os/cleanup.hpp"
#include "os/windows/cleanup.hpp"

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <windows.h>

namespace lumacut::os {

namespace {

constexpr int kSlots = 1100;
const char *slots[kSlots];
// Never given back once a stop has taken it.
std::mutex naming;

void (*last_words)(void *) = nullptr;
void *last_words_context = nullptr;

void remove_listed()
{
	for (const char *path : slots)
		if (path) {
			::SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
			::DeleteFileA(path);
		}
}

void on_stop_signal(int signal)
{
	if (last_words)
		last_words(last_words_context);
	naming.lock();
	remove_listed();
	std::signal(signal, SIG_DFL);
	std::raise(signal);
}

} // namespace

void handle_stop_signals(Threads)
{
	static bool done = false;
	if (done)
		return;
	done = true;
	for (int signal : {SIGINT, SIGTERM}) {
		auto before = std::signal(signal, on_stop_signal);
		if (before != SIG_DFL)
			std::signal(signal, before);
	}
}

void on_stop(void (*words)(void *), void *context)
{
	last_words_context = context;
	last_words = words;
}

void broken_console_pipe() {}

NamingWindow::NamingWindow()
{
	naming.lock();
}

NamingWindow::~NamingWindow()
{
	naming.unlock();
}

int list_temp(const char *path)
{
	for (;;) {
		for (int i = 0; i < kSlots; ++i)
			if (!slots[i]) {
				slots[i] = path;
				return i;
			}
		// More writers than entries (the lock is held): wait for one.
		naming.unlock();
		std::this_thread::sleep_for(std::chrono::microseconds(100));
		naming.lock();
	}
}

void unlist_temp(int slot)
{
	if (slot != kNoSlot)
		slots[slot] = nullptr;
}

} // namespace lumacut::os
