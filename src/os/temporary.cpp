// Temporary names, the same on every platform.
#include "os/temporary.hpp"
#include "os/clock.hpp"

#include <atomic>
#include <cstring>

namespace lumacut::os {

void new_temp_name(char (&name)[kTempName])
{
	static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	static std::atomic<std::uint64_t> counter{0};
	// Shifts bind tighter than XOR, so the process number enters from bit 40 up; the atomic step
	// gives threads that read the same clock different inputs.
	std::uint64_t x = wall_clock_ns() ^ process_number() << 40 ^ counter.fetch_add(0x9E3779B97F4A7C15u);
	// splitmix64's finaliser
	x = (x ^ x >> 30) * 0xBF58476D1CE4E5B9u;
	x = (x ^ x >> 27) * 0x94D049BB133111EBu;
	x ^= x >> 31;
	std::memcpy(name, kTempPrefix, sizeof kTempPrefix - 1);
	// Lowest base-36 digit first: 71 gives z, then 1, then zeros. What is left of x after twelve
	// digits is dropped.
	for (std::size_t i = 0; i < kTempChars; ++i, x /= 36)
		name[sizeof kTempPrefix - 1 + i] = kAlphabet[x % 36];
	name[kTempName - 1] = '\0';
}

} // namespace lumacut::os
