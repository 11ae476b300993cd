// The stops of a console program on Windows: Ctrl-C, Ctrl-Break and the
// console window closing (or the user logging off, the system shutting
// down) reach a handler on a thread of their own. It lets the writes in
// place under way end, for a while, removes the listed temporary files and
// ends the process with the status a console program stopped by the
// system's own handler has, STATUS_CONTROL_C_EXIT.
#include "os/cleanup.hpp"
#include "os/windows/calls.hpp"
#include "os/windows/cleanup.hpp"
#include "os/temporary.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <windows.h>

namespace lumacut::os {

namespace {

constexpr int kSlots = 1100;
const wchar_t *slots[kSlots];
// Never given back once a stop has taken it.
std::mutex naming;

// The pair is set and read under words_lock, which the first stop holds
// while it says them: the batch's clearing waits for the words it would
// take away.
std::mutex words_lock;
void (*last_words)(void *, bool) = nullptr;
void *last_words_context = nullptr;
// Taken by the first stop; any later one (a second Ctrl-C, the window
// closed meanwhile) only waits for the process to end, so the last words
// run once and nothing is flushed or closed twice.
std::atomic<bool> stop_begun{false};

// Windows ends the process 5 s after a closed window, a logoff or a
// shutdown; the last words and the removal need the rest.
constexpr DWORD kInPlaceWaitMs = 2000;
std::mutex in_place_lock;
int in_place = 0;
bool stopping = false;

// Set while no write in place is under way. Made on first use: a write may
// come from a constructor of another file.
HANDLE none_in_place()
{
	static const HANDLE event = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
	return event;
}

// Set once the first stop is done, which only a test's exit_process lets
// happen.
HANDLE stop_ended()
{
	static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
	return event;
}

void wait_for_the_stop()
{
	windows_calls.wait_for_object(stop_ended(), INFINITE);
}

void remove_listed()
{
	for (const wchar_t *path : slots)
		if (path) {
			::SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
			::DeleteFileW(path);
		}
}

} // namespace

BOOL WINAPI on_console_stop(DWORD event)
{
	switch (event) {
	case CTRL_C_EVENT:
	case CTRL_BREAK_EVENT:
	case CTRL_CLOSE_EVENT:
	case CTRL_LOGOFF_EVENT:
	case CTRL_SHUTDOWN_EVENT:
		break;
	default:
		return FALSE;
	}
	if (stop_begun.exchange(true)) {
		wait_for_the_stop();
		return TRUE;
	}
	{
		const std::lock_guard hold(words_lock);
		if (last_words)
			last_words(last_words_context, false);
	}
	{
		const std::lock_guard hold(in_place_lock);
		stopping = true;
	}
	windows_calls.wait_for_object(none_in_place(), kInPlaceWaitMs);
	naming.lock();
	remove_listed();
	// Ended here, not by returning to the system's handler: its
	// ExitProcess would run the C runtime's exit work while the threads
	// it stopped may hold the runtime's locks.
	windows_calls.exit_process(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
	::SetEvent(stop_ended());
	return TRUE;
}

void handle_stop_signals(Threads)
{
	static bool done = false;
	if (done)
		return;
	done = true;
	::SetConsoleCtrlHandler(on_console_stop, TRUE);
}

void on_stop(void (*words)(void *, bool), void *context)
{
	std::unique_lock hold(words_lock);
	if (stop_begun.load()) {
		// The process is ending: whatever the caller would do next, the
		// stop does.
		hold.unlock();
		wait_for_the_stop();
		return;
	}
	last_words_context = context;
	last_words = words;
}

void broken_console_pipe() {}

bool end_as_stopped()
{
	// As Ctrl-C would, on a thread of its own, as the system runs it.
	const HANDLE thread = ::CreateThread(
		nullptr, 0,
		[](void *) -> DWORD {
			on_console_stop(CTRL_C_EVENT);
			return 0;
		},
		nullptr, 0, nullptr);
	if (!thread)
		return false;
	::CloseHandle(thread);
	return true;
}

void wait_for_the_end()
{
	for (;;)
		::Sleep(INFINITE);
}

NamingWindow::NamingWindow()
{
	naming.lock();
}

NamingWindow::~NamingWindow()
{
	naming.unlock();
}

InPlaceWindow::InPlaceWindow()
{
	const HANDLE none = none_in_place();
	std::unique_lock hold(in_place_lock);
	if (stopping) {
		// The process is ending: the file stays as it is.
		hold.unlock();
		for (;;)
			::Sleep(INFINITE);
	}
	if (in_place++ == 0)
		::ResetEvent(none);
}

InPlaceWindow::~InPlaceWindow()
{
	const std::lock_guard hold(in_place_lock);
	if (--in_place == 0)
		::SetEvent(none_in_place());
}

std::uint64_t process_number()
{
	return ::GetCurrentProcessId();
}

int list_temp(const wchar_t *path)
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
