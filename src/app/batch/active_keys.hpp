// The jobs admitted and not yet done, chained by a hash of each of their
// keys, so that a new job is compared only with the jobs it could share a
// file with.
#pragma once

#include "app/batch/scheduler.hpp"

#include <cstddef>
#include <cstdint>

namespace lumacut {

// A new job is compared with the jobs whose keys meet its own in the
// chains it could share a file with, not with every job in flight, which
// would cost the window's length under the lock for every job. Chains are
// doubly linked through the jobs, so a job leaves them at once however many
// jobs share its keys (every job may read one bitmap). A barrier, the
// new job's or an earlier one's, meets every job: there the window is
// searched as a whole.
class ActiveKeys {
public:
	void add(Job &job)
	{
		barriers_ += job.keys.barrier ? 1 : 0;
		for (int i = 0; i < 4; ++i) {
			if (!linked(job.keys, i))
				continue;
			const std::size_t at = slot(key(job.keys, i));
			Job *&first = head(i, at);
			job.key_next[i] = first;
			job.key_prev[i] = nullptr;
			if (first)
				first->key_prev[link(*first, i / 2, at)] = &job;
			first = &job;
		}
	}

	void remove(Job &job)
	{
		barriers_ -= job.keys.barrier ? 1 : 0;
		for (int i = 0; i < 4; ++i) {
			if (!linked(job.keys, i))
				continue;
			const std::size_t at = slot(key(job.keys, i));
			Job *next = job.key_next[i], *prev = job.key_prev[i];
			(prev ? prev->key_next[link(*prev, i / 2, at)] : head(i, at)) = next;
			if (next)
				next->key_prev[link(*next, i / 2, at)] = prev;
		}
	}

	// Whether a job with these keys must be compared with every job.
	bool meets_all(const JobKeys &keys) const { return keys.barrier || barriers_ > 0; }

	// Each job whose keys may meet these where one of the two writes, once
	// for each key that does.
	template <class Found> void each_meeting(const JobKeys &keys, Found &&found) const
	{
		for (std::uint64_t k : keys.reads)
			if (k != 0)
				each_in(writes_, 1, slot(k), found);
		for (std::uint64_t k : keys.writes)
			if (k != 0) {
				each_in(writes_, 1, slot(k), found);
				each_in(reads_, 0, slot(k), found);
			}
	}

private:
	static constexpr int kSlotBits = 12;
	using Heads = Job *[std::size_t{1} << kSlotBits];

	static std::size_t slot(std::uint64_t key)
	{
		return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits));
	}

	// Links 0 and 1 chain a job by its read keys, 2 and 3 by its write keys.
	static std::uint64_t key(const JobKeys &keys, int i) { return i < 2 ? keys.reads[i] : keys.writes[i - 2]; }

	// A job is in a chain once, even where both of a kind of its keys fall
	// in one slot: by the first of them.
	static bool linked(const JobKeys &keys, int i)
	{
		if (key(keys, i) == 0)
			return false;
		const int first = i & ~1;
		return i == first || key(keys, first) == 0 || slot(key(keys, first)) != slot(key(keys, i));
	}

	// The link by which `job` is in the chain of `at` in table `kind` (0
	// reads, 1 writes).
	static int link(const Job &job, int kind, std::size_t at)
	{
		const int first = 2 * kind;
		return linked(job.keys, first) && slot(key(job.keys, first)) == at ? first : first + 1;
	}

	Job *&head(int i, std::size_t at) { return i < 2 ? reads_[at] : writes_[at]; }

	template <class Found> static void each_in(const Heads &heads, int kind, std::size_t at, Found &found)
	{
		for (Job *job = heads[at]; job; job = job->key_next[link(*job, kind, at)])
			found(*job);
	}

	Heads reads_ = {}, writes_ = {};
	int barriers_ = 0;
};

} // namespace lumacut
