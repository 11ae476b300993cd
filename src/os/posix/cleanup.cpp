// The stop signals on POSIX, and the table of temporary names they clean
// up. The table is read by a signal handler (one thread) or by the thread
// that waits for stops (many threads), never while an entry is half made:
// entries change only inside a NamingWindow.
#include "os/cleanup.hpp"
#include "os/posix/cleanup.hpp"
#include "os/temporary.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unistd.h>

namespace lumacut::os {

namespace {

// One entry per writer at most: lumacut-batch runs up to 1024 jobs at once.
constexpr int kSlots = 1100;

enum SlotState : int { kFree, kFilling, kListed };
struct Slot {
	std::atomic<int> state{kFree};
	int dir = -1;
	const char *name = nullptr; // the lister's own, kept until it unlists it
};
Slot slots[kSlots];

// Every signal whose default ends the process and that a program may
// catch: the ones a user sends, those of limits and timers, and those a
// system sends (a power failure, I/O readiness, a refused system call, the
// real-time ones), so that none ends a run with a temporary file left or a
// file half written in place. SIGKILL cannot be caught; the faults of the
// program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) are left to
// end it as they would.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
	SIGUSR1, SIGUSR2,
#ifdef SIGPWR
	SIGPWR,
#endif
#ifdef SIGSTKFLT
	SIGSTKFLT,
#endif
	SIGIO, SIGSYS, SIGTRAP};

// Calls each(signal) for every stop signal.
template <typename Each>
void each_stop_signal(Each each)
{
	for (int signal : kStopSignals)
		each(signal);
#ifdef SIGRTMIN
	for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
		each(signal);
#endif
}

// The job-control stops, held only while a regular file is written in
// place. They are caught rather than blocked, so that a background run's
// terminal reads and writes still stop it as the kernel decides.
constexpr int kJobControlStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The stop signals this process handles (those left at their default when
// it started), and whether SIGPIPE was.
sigset_t handled;
std::atomic<bool> threaded{false};
bool pipe_was_default = false;

// With many threads: workers share it around each naming step, the thread
// that handles a stop takes it whole and never gives it back. A shared
// lock lets readers overtake a waiting writer, so `stopping` turns new
// workers away first; they wait for the end of the process.
std::shared_mutex naming;
std::atomic<bool> stopping{false};

// Held while the last words are said, and never given back after: the
// process ends then, and on_stop(nullptr) must not return while they are
// read of what it is about to free.
std::mutex words;
void (*last_words)(void *, bool) = nullptr;
void *last_words_context = nullptr;

void say_last_words(bool reader_gone = false)
{
	words.lock();
	if (last_words)
		last_words(last_words_context, reader_gone);
}

void take_the_naming_lock()
{
	stopping.store(true, std::memory_order_seq_cst);
	naming.lock();
}

void remove_listed()
{
	for (Slot &slot : slots)
		if (slot.state.load(std::memory_order_acquire) == kListed)
			::unlinkat(slot.dir, slot.name, 0);
}

// `signal` as if nobody had caught it: its default action, let through on
// this thread; where that action returns (a stop, once continued), the
// signal's handler and this thread's mask are as they were.
void raise_by_default(int signal)
{
	struct sigaction dfl {}, mine {};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	::sigaction(signal, &dfl, &mine);
	sigset_t only, before;
	sigemptyset(&only);
	sigaddset(&only, signal);
	::pthread_sigmask(SIG_UNBLOCK, &only, &before);
	::raise(signal);
	::pthread_sigmask(SIG_SETMASK, &before, nullptr);
	::sigaction(signal, &mine, nullptr);
}

// Dies of `signal` as if nobody had caught it.
[[noreturn]] void die_of(int signal)
{
	raise_by_default(signal);
	// A signal whose default is to continue (none of ours): end as it would
	// have been reported.
	::_exit(128 + signal);
}

void on_stop_signal(int signal)
{
	remove_listed();
	die_of(signal);
}

// Many threads: stops are only ever taken here.
void wait_for_stops()
{
	for (;;) {
		int signal = 0;
		if (::sigwait(&handled, &signal) != 0)
			continue;
		// Before the naming lock: what it says may go through a temporary
		// file.
		say_last_words();
		take_the_naming_lock();
		remove_listed();
		die_of(signal);
	}
}

bool is_default(int signal)
{
	struct sigaction now {};
	return ::sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
		now.sa_handler == SIG_DFL;
}

void install_handlers()
{
	sigemptyset(&handled);
	each_stop_signal([](int signal) {
		if (is_default(signal))
			sigaddset(&handled, signal);
	});
	struct sigaction stop {};
	stop.sa_handler = on_stop_signal;
	stop.sa_flags = SA_RESTART;
	stop.sa_mask = handled; // one stop at a time
	each_stop_signal([&](int signal) {
		if (sigismember(&handled, signal))
			::sigaction(signal, &stop, nullptr);
	});
}

// ---- job-control stops held while a file is written in place ----

// Windows open now, and the job-control stop that waits for them: 0 none,
// a signal number, or -1 while the process is being stopped for one.
std::atomic<int> windows_in_place{0};
std::atomic<int> held_stop{0};

// The stop that waits, taken by one thread only, once no window is open.
void stop_if_held()
{
	int signal = held_stop.load(std::memory_order_seq_cst);
	if (signal <= 0 || windows_in_place.load(std::memory_order_seq_cst) != 0)
		return;
	if (!held_stop.compare_exchange_strong(signal, -1, std::memory_order_seq_cst))
		return;
	raise_by_default(signal);
	held_stop.store(0, std::memory_order_seq_cst);
}

void on_job_control_stop(int signal)
{
	const int saved = errno;
	int none = 0;
	held_stop.compare_exchange_strong(none, signal, std::memory_order_seq_cst);
	stop_if_held();
	errno = saved;
}

void install_job_control_handlers()
{
	sigset_t job_control;
	sigemptyset(&job_control);
	for (int signal : kJobControlStops)
		sigaddset(&job_control, signal);
	struct sigaction hold {};
	hold.sa_handler = on_job_control_stop;
	hold.sa_flags = SA_RESTART;
	hold.sa_mask = job_control;
	for (int signal : kJobControlStops)
		if (is_default(signal))
			::sigaction(signal, &hold, nullptr);
}

void ignore(int signal)
{
	struct sigaction ign {};
	ign.sa_handler = SIG_IGN;
	sigemptyset(&ign.sa_mask);
	::sigaction(signal, &ign, nullptr);
}

} // namespace

void handle_stop_signals(Threads threads)
{
	static bool done = false;
	if (done)
		return;
	done = true;
	ignore(SIGXFSZ);
	pipe_was_default = is_default(SIGPIPE);
	if (pipe_was_default)
		ignore(SIGPIPE);
	install_handlers();
	install_job_control_handlers();
	if (threads == Threads::one)
		return;
	// Blocked here, before any other thread starts, so that every thread
	// inherits the mask; the handlers stay as the fallback should the
	// waiting thread not start.
	sigset_t before;
	::pthread_sigmask(SIG_BLOCK, &handled, &before);
	try {
		std::thread(wait_for_stops).detach();
		threaded.store(true, std::memory_order_release);
	} catch (...) {
		::pthread_sigmask(SIG_SETMASK, &before, nullptr);
	}
}

void on_stop(void (*said)(void *, bool), void *context)
{
	std::lock_guard hold(words);
	last_words_context = context;
	last_words = said;
}

void broken_console_pipe()
{
	if (!pipe_was_default)
		return;
	if (threaded.load(std::memory_order_acquire)) {
		say_last_words(true);
		take_the_naming_lock();
	} else {
		::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
	}
	remove_listed();
	die_of(SIGPIPE);
}

bool end_as_stopped()
{
	if (!sigismember(&handled, SIGTERM))
		return false;
	return ::kill(::getpid(), SIGTERM) == 0;
}

void wait_for_the_end()
{
	for (;;)
		::pause();
}

NamingWindow::NamingWindow() : threaded_(threaded.load(std::memory_order_acquire))
{
	if (threaded_) {
		while (stopping.load(std::memory_order_seq_cst))
			::pause();
		naming.lock_shared();
	} else
		::pthread_sigmask(SIG_BLOCK, &handled, &blocked_);
}

NamingWindow::~NamingWindow()
{
	if (threaded_)
		naming.unlock_shared();
	else
		::pthread_sigmask(SIG_SETMASK, &blocked_, nullptr);
}

InPlaceWindow::InPlaceWindow()
{
	// A stop that waits turns new windows away until it has been taken, so
	// that a run writing one file after another still stops. The count is
	// raised before the second look: a stop taken in between sees it.
	for (;;) {
		while (held_stop.load(std::memory_order_seq_cst) != 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		windows_in_place.fetch_add(1, std::memory_order_seq_cst);
		if (held_stop.load(std::memory_order_seq_cst) == 0)
			return;
		windows_in_place.fetch_sub(1, std::memory_order_seq_cst);
		stop_if_held();
	}
}

InPlaceWindow::~InPlaceWindow()
{
	windows_in_place.fetch_sub(1, std::memory_order_seq_cst);
	stop_if_held();
}

std::uint64_t process_number()
{
	return static_cast<std::uint64_t>(::getpid());
}

int list_temp(int dir, const char *name)
{
	for (;;) {
		for (int i = 0; i < kSlots; ++i) {
			int expected = kFree;
			if (!slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire))
				continue;
			slots[i].dir = dir;
			slots[i].name = name;
			slots[i].state.store(kListed, std::memory_order_release);
			return i;
		}
		// More writers than entries: wait for one to finish.
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
}

void unlist_temp(int slot)
{
	if (slot != kNoSlot)
		slots[slot].state.store(kFree, std::memory_order_release);
}

} // namespace lumacut::os
