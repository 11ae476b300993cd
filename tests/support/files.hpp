// Files and processes for tests that run the real binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumacut::test {

// A fresh folder under the system's temp folder, removed with its contents.
struct TempDir {
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	std::filesystem::path path;
	std::string file(const std::string &name) const { return (path / name).string(); }
};

void write_file(const std::string &path, std::span<const std::uint8_t> bytes);
void write_file(const std::string &path, const std::string &text);
// nullopt when the file does not exist.
std::optional<std::string> read_file(const std::string &path);

// Whether a temporary profile file (".lumacut-…") is left in the folder.
bool temporaries_left(const std::filesystem::path &dir);

struct RunResult {
	int status; // exit status, or -1 when killed by a signal
	int signal = 0; // the signal that killed it
	std::string out;
	long peak_rss_kib; // the child's peak resident memory
};

struct RunOptions {
	std::string input; // fed to standard input through a pipe
	// Run as an unprivileged user when the tests run as root, so that file
	// permissions apply to the program.
	bool unprivileged = false;
	// The test harness ignores SIGPIPE, and children inherit that; a test of
	// what SIGPIPE does gives the child the default back.
	bool default_sigpipe = false;
	bool merge_stderr = false; // standard error goes where standard output goes
};

// A path of the build host as the program under test sees it: a Unix path
// run under Wine lies on its drive Z:.
std::string program_path(const std::string &path);

// Console text as the program under test prints it: a Windows console is a
// text stream, where each line feed arrives as CR LF.
std::string console(std::string text);

// Runs the program with these arguments (program name excluded) and returns
// what it printed to standard output.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
	const RunOptions &options = {});

} // namespace lumacut::test
