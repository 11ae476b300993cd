// lumacut-batch's job log, in GNU parallel's form so that the tools that
// read parallel's logs read it: a header, then one TAB-separated row a job
// as it ends, its command in POSIX shell quoting so that a row is one line
// and gives the job back whatever bytes its paths hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumacut {

inline constexpr std::string_view kJobLogHeader =
	"Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n";

// Appends `arg` quoted for a POSIX shell: as it is where it holds only
// characters no shell treats specially, else in single quotes, or as
// $'...' where it holds a control character (a newline, a TAB), so the
// quoted text never spans lines.
void shell_quote(std::string_view arg, std::string &out);

struct LogRow {
	std::size_t seq = 0;          // the job's line, its -0 number, or its --cut operand's place
	std::uint64_t start_ns = 0;   // wall-clock time of its start, since the epoch
	std::uint64_t runtime_ns = 0;
	std::size_t received = 0;     // the bytes of its report
	int exit_status = 0;
	std::span<const char *const> command; // lumacut and its arguments
};

// The row, its line end included.
void format_row(const LogRow &row, std::string &out);

// What an earlier run's log says of a job.
struct Recorded {
	std::size_t seq = 0;
	int exit_status = 0;
	int signal = 0;
	bool failed() const { return exit_status != 0 || signal != 0; }
};

// The rows of a log, in the order they were written; the header, lines
// that are no row (a row cut short by a power loss) and blank lines are
// passed over.
std::vector<Recorded> read_log(std::string_view text);

} // namespace lumacut
