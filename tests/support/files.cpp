#include "files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <csignal>
#include <stdexcept>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lumacut::test {

TempDir::TempDir()
{
	std::string pattern = (std::filesystem::temp_directory_path() / "lumacut-test-XXXXXX").string();
	if (!::mkdtemp(pattern.data()))
		throw std::runtime_error("mkdtemp failed");
	path = pattern;
}

TempDir::~TempDir()
{
	std::error_code ec;
	std::filesystem::permissions(path, std::filesystem::perms::owner_all,
		std::filesystem::perm_options::add, ec);
	std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, std::span<const std::uint8_t> bytes)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	if (!f)
		throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string &path, const std::string &text)
{
	write_file(path, std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

std::optional<std::string> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return std::nullopt;
	return std::string(std::istreambuf_iterator<char>(f), {});
}

namespace {

void write_all(int fd, const std::string &data)
{
	std::size_t done = 0;
	while (done < data.size()) {
		ssize_t n = ::write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break; // the program stopped reading
		done += static_cast<std::size_t>(n);
	}
}

std::string read_all(int fd)
{
	std::string data;
	char buf[65536];
	for (;;) {
		ssize_t n = ::read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return data;
		data.append(buf, static_cast<std::size_t>(n));
	}
}

} // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
	const RunOptions &options)
{
	// A program that stops reading its input must not kill the test.
	std::signal(SIGPIPE, SIG_IGN);
	int out_pipe[2], in_pipe[2];
	if (::pipe(out_pipe) != 0 || ::pipe(in_pipe) != 0)
		throw std::runtime_error("pipe failed");
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	pid_t pid = ::fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		::dup2(in_pipe[0], 0);
		::dup2(out_pipe[1], 1);
		::close(in_pipe[0]);
		::close(in_pipe[1]);
		::close(out_pipe[0]);
		::close(out_pipe[1]);
		if (options.unprivileged && ::geteuid() == 0) {
			constexpr uid_t kNobody = 65534;
			if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
				::_exit(126);
		}
		::execv(program.c_str(), argv.data());
		::_exit(127);
	}
	::close(in_pipe[0]);
	::close(out_pipe[1]);
	// Feed standard input beside reading the output, so neither pipe can fill
	// up and stall the other.
	std::thread feeder([&] {
		write_all(in_pipe[1], options.input);
		::close(in_pipe[1]);
	});
	RunResult result{-1, read_all(out_pipe[0]), 0};
	::close(out_pipe[0]);
	feeder.join();
	int wstatus = 0;
	struct rusage usage {};
	while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
	}
	result.peak_rss_kib = usage.ru_maxrss;
	if (WIFEXITED(wstatus))
		result.status = WEXITSTATUS(wstatus);
	return result;
}

} // namespace lumacut::test
