// The stop signals and the temporary names they remove, made deterministic:
// a child process lists a file, the signal is raised at a known moment, and
// the child must die of that signal with the file gone. With many threads
// the other threads keep making and removing listed names meanwhile; none
// may be left.
#include "files.hpp"
#include "os/cleanup.hpp"
#include "os/posix/cleanup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumacut {
namespace {

// Runs body in a child; how the child ended: the signal that killed it,
// or -1 - exit status when it exited.
int in_child(const std::function<void()> &body)
{
	pid_t pid = ::fork();
	if (pid == 0) {
		const struct rlimit no_core {0, 0};
		::setrlimit(RLIMIT_CORE, &no_core); // SIGQUIT and SIGXCPU dump core
		body();
		::_exit(0);
	}
	int status = 0;
	::waitpid(pid, &status, 0);
	return WIFSIGNALED(status) ? WTERMSIG(status) : -1 - WEXITSTATUS(status);
}

// A file made and listed the way the profile writer makes its names.
int list_new_file(int dir, const char *name)
{
	os::NamingWindow window;
	const int slot = os::list_temp(dir, name);
	::close(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600));
	return slot;
}

class StopSignals : public testing::TestWithParam<int> {
protected:
	test::TempDir dir;
	std::string file = dir.file(".lumacut-listed");
};

TEST_P(StopSignals, RemoveListedFilesThenEndTheProcess)
{
	const int signal = GetParam();
	for (os::Threads threads : {os::Threads::one, os::Threads::many}) {
		SCOPED_TRACE(threads == os::Threads::one ? "one thread" : "many threads");
		const int ended = in_child([&] {
			std::signal(signal, SIG_DFL);
			os::handle_stop_signals(threads);
			int fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY);
			list_new_file(fd, ".lumacut-listed");
			if (threads == os::Threads::many)
				::kill(::getpid(), signal); // to the process: the waiting thread takes it
			else
				::raise(signal);
			// Only reached if the signal did not end the process.
			for (int i = 0; i < 500; ++i)
				::usleep(10000);
			::_exit(3);
		});
		EXPECT_EQ(ended, signal);
		EXPECT_FALSE(std::filesystem::exists(file));
	}
}

INSTANTIATE_TEST_SUITE_P(Each, StopSignals,
	testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2, SIGPWR,
		SIGSTKFLT, SIGIO, SIGSYS, SIGTRAP, SIGRTMIN, SIGRTMAX),
	[](const testing::TestParamInfo<int> &info) {
		const char *name = sigabbrev_np(info.param);
		return name ? std::string(name) : "RT" + std::to_string(info.param);
	});

// Workers that list, create, remove and unlist names all the time while the
// stop comes: every name that exists at that moment is listed, so none is
// left, however the threads happen to be placed.
TEST(StopSignalsWithThreads, LeaveNoNameOfAnyWorker)
{
	test::TempDir dir;
	for (int round = 0; round < 20; ++round) {
		const int ended = in_child([&] {
			std::signal(SIGTERM, SIG_DFL);
			os::handle_stop_signals(os::Threads::many);
			int fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY);
			std::atomic<int> started{0};
			std::vector<std::thread> workers;
			for (int w = 0; w < 6; ++w)
				workers.emplace_back([&, w] {
					const std::string name = ".lumacut-w" + std::to_string(w);
					for (std::uint64_t i = 0;; ++i) {
						const int slot = list_new_file(fd, name.c_str());
						if (i == 10)
							++started;
						os::NamingWindow window;
						::unlinkat(fd, name.c_str(), 0);
						os::unlist_temp(slot);
					}
				});
			while (started < 6)
				std::this_thread::yield();
			::kill(::getpid(), SIGTERM);
			for (;;)
				::pause();
		});
		ASSERT_EQ(ended, SIGTERM);
		ASSERT_FALSE(test::temporaries_left(dir.path)) << "round " << round;
	}
}

// A signal ignored when the run starts (nohup) stays ignored, and one with
// a handler of its own (a profiler's) keeps it: the listed file stays.
TEST(StopSignalsLeftAlone, IgnoredOrHandledSignalsAreNotTaken)
{
	test::TempDir dir;
	static volatile std::sig_atomic_t handled = 0;
	const int ended = in_child([&] {
		std::signal(SIGTERM, SIG_IGN);
		std::signal(SIGPROF, [](int) { handled = 1; });
		os::handle_stop_signals(os::Threads::one);
		int fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY);
		list_new_file(fd, ".lumacut-kept");
		::raise(SIGTERM);
		::raise(SIGPROF);
		::_exit(handled ? 0 : 4);
	});
	EXPECT_EQ(ended, -1);
	EXPECT_TRUE(std::filesystem::exists(dir.file(".lumacut-kept")));
}

// Standard output's reader has gone: the run ends as cat ends, by SIGPIPE,
// after removing the listed files; unless SIGPIPE was ignored from the
// start, and then the failed write is all there is.
TEST(BrokenConsolePipe, EndsByPipeUnlessIgnored)
{
	test::TempDir dir;
	for (bool ignored : {false, true}) {
		SCOPED_TRACE(ignored ? "ignored" : "default");
		const int ended = in_child([&] {
			std::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
			os::handle_stop_signals(os::Threads::one);
			int fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY);
			list_new_file(fd, ".lumacut-piped");
			os::broken_console_pipe();
			::_exit(5);
		});
		EXPECT_EQ(ended, ignored ? -6 : SIGPIPE);
		EXPECT_EQ(std::filesystem::exists(dir.file(".lumacut-piped")), ignored);
	}
}

} // namespace
} // namespace lumacut
