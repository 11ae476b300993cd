/*
 * Gives tests scratch folders, whole-file reads and writes, and child processes whose output and
 * exit status are captured. A failed write throws, while a file that cannot be opened for reading
 * gives nullopt. run_program is written once for POSIX and once for Windows in the same shape:
 * start the child on two pipes, close the child's ends in the parent, feed input on a thread while
 * the caller reads output, then join and wait. Those closes matter, because a pipe reports its end
 * only when no write end is left open.
 */
#include "files.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace lumacut::test {

TempDir::TempDir()
{
	std::random_device seed;
	std::mt19937_64 random(seed());
	for (int attempt = 0; attempt < 100; ++attempt) {
		path = std::filesystem::temp_directory_path() /
			("lumacut-test-" + std::to_string(random() % 1000000000));
		// create_directory answers false for a folder that already exists, so a name in use leads
		// to another draw; other failures throw at once.
		if (std::filesystem::create_directory(path))
			return;
	}
	throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir()
{
	std::error_code ec;
	// Entries cannot be removed from a folder its owner may not write to, so the owner's rights
	// come back first. Errors go to ec, as a destructor must not throw.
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

bool temporaries_left(const std::filesystem::path &dir)
{
	// Looks at the folder's own entries, not into its subfolders.
	for (const auto &entry : std::filesystem::directory_iterator(dir))
		if (entry.path().filename().string().starts_with(".lumacut-"))
			return true;
	return false;
}

std::string program_path(const std::string &path)
{
#ifdef _WIN32
	// "/tmp/a" becomes "Z:/tmp/a"; a path with a drive letter stays as it is.
	return path.starts_with("/") ? "Z:" + path : path;
#else
	return path;
#endif
}

std::string console(std::string text)
{
#ifdef _WIN32
	// The step of 2 passes the CR just inserted and its line feed; a step of 1 would find the same
	// line feed for ever.
	for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
		text.insert(at, 1, '\r');
#endif
	return text;
}

#ifndef _WIN32

namespace {

void write_all(int fd, const std::string &data)
{
	std::size_t done = 0;
	while (done < data.size()) {
		// A pipe may take fewer bytes than offered, so the rest is offered again from the new
		// offset.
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
		// Zero means the write ends are closed; an error also ends the read and keeps what came
		// before.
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
	// Built before the fork, so the child need not allocate. The pointers borrow from program and
	// args.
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
		if (options.merge_stderr)
			::dup2(out_pipe[1], 2);
		::close(in_pipe[0]);
		::close(in_pipe[1]);
		::close(out_pipe[0]);
		::close(out_pipe[1]);
		// Nothing else the test runner holds open: a descriptor limit
		// counts from a clean table.
		::close_range(3, ~0u, 0);
		if (options.unprivileged && ::geteuid() == 0) {
			constexpr uid_t kNobody = 65534;
			// The groups go first: once setuid has given up root, the other two calls would be
			// refused.
			if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
				::_exit(126);
		}
		if (options.default_sigpipe)
			std::signal(SIGPIPE, SIG_DFL);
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
	// Reading comes before the wait, since a child blocked on a full pipe would never exit.
	RunResult result{-1, 0, read_all(out_pipe[0]), 0};
	::close(out_pipe[0]);
	feeder.join();
	int wstatus = 0;
	struct rusage usage {};
	// wait4 reports the usage of this child, not a maximum over earlier ones.
	while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
	}
	result.peak_rss_kib = usage.ru_maxrss;
	if (WIFEXITED(wstatus))
		result.status = WEXITSTATUS(wstatus);
	if (WIFSIGNALED(wstatus))
		result.signal = WTERMSIG(wstatus);
	return result;
}

#else

namespace {

// One argument quoted the way the C runtime splits a command line.
std::string quote(const std::string &arg)
{
	// An empty argument needs quotes too, or it would vanish from the command line.
	if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
		return arg;
	std::string quoted = "\"";
	for (std::size_t i = 0;; ++i) {
		std::size_t backslashes = 0;
		for (; i < arg.size() && arg[i] == '\\'; ++i)
			++backslashes;
		if (i == arg.size()) {
			// Doubled so that the closing quote is not escaped: one trailing backslash becomes
			// two.
			quoted.append(2 * backslashes, '\\');
			break;
		}
		// Backslashes are special only before a quote: one backslash and a quote become three
		// backslashes and the quote.
		if (arg[i] == '"')
			quoted.append(2 * backslashes + 1, '\\');
		else
			quoted.append(backslashes, '\\');
		quoted.push_back(arg[i]);
	}
	quoted.push_back('"');
	return quoted;
}

std::string read_all(HANDLE h)
{
	std::string data;
	char buf[65536];
	DWORD n = 0;
	// ReadFile fails once the write ends are closed, which is the normal end here.
	while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
		data.append(buf, n);
	return data;
}

} // namespace

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
	const RunOptions &options)
{
	// Makes all four pipe ends inheritable; the parent's two lose that below. A child that
	// inherited in_write would keep its own standard input from ending.
	SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
	HANDLE out_read, out_write, in_read, in_write;
	if (!::CreatePipe(&out_read, &out_write, &inherit, 0) || !::CreatePipe(&in_read, &in_write, &inherit, 0))
		throw std::runtime_error("CreatePipe failed");
	::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
	::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);

	std::string command = quote(program);
	for (const std::string &a : args) {
		command += ' ';
		command += quote(a);
	}
	STARTUPINFOA startup{};
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = in_read;
	startup.hStdOutput = out_write;
	startup.hStdError = options.merge_stderr ? out_write : ::GetStdHandle(STD_ERROR_HANDLE);
	PROCESS_INFORMATION process{};
	if (!::CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
		    &startup, &process))
		throw std::runtime_error("cannot start " + program + ": Windows error " + std::to_string(::GetLastError()));
	::CloseHandle(in_read);
	::CloseHandle(out_write);
	std::thread feeder([&] {
		DWORD n = 0;
		::WriteFile(in_write, options.input.data(), static_cast<DWORD>(options.input.size()), &n, nullptr);
		::CloseHandle(in_write);
	});
	// Signal and peak memory are not gathered here and stay 0.
	RunResult result{-1, 0, read_all(out_read), 0};
	::CloseHandle(out_read);
	feeder.join();
	::WaitForSingleObject(process.hProcess, INFINITE);
	DWORD code = 0;
	if (::GetExitCodeProcess(process.hProcess, &code))
		result.status = static_cast<int>(code);
	::CloseHandle(process.hProcess);
	::CloseHandle(process.hThread);
	return result;
}

#endif

} // namespace lumacut::test
