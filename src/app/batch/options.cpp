// lumacut-batch's options, from the argument vector.
#include "app/batch/options.hpp"
#include "app/batch/batch.hpp"
#include "app/batch/template.hpp"
#include "os/cpus.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace lumacut {

namespace {

using Halt = Options::Halt;

// Digits only (leading zeros too), or nullopt past `max`.
std::optional<std::size_t> parse_number(std::string_view text, std::size_t max)
{
	if (text.empty())
		return std::nullopt;
	std::size_t n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		const auto digit = static_cast<std::size_t>(c - '0');
		if (n > (max - digit) / 10)
			return std::nullopt;
		n = n * 10 + digit;
	}
	return n;
}

// -j's N, +N, -N or N%, each N up to kMaxCpus: a larger offset or share
// than that could only be clamped back.
bool parse_threads(std::string_view text, Options &o)
{
	Options::ThreadsGiven given = Options::ThreadsGiven::count;
	if (text.starts_with('+') || text.starts_with('-')) {
		given = text[0] == '+' ? Options::ThreadsGiven::plus : Options::ThreadsGiven::minus;
		text.remove_prefix(1);
	} else if (text.ends_with('%')) {
		given = Options::ThreadsGiven::percent;
		text.remove_suffix(1);
	}
	const std::optional<std::size_t> n = parse_number(text, os::kMaxCpus);
	if (!n)
		return false;
	o.threads = static_cast<unsigned>(*n);
	o.threads_given = given;
	return true;
}

// A --halt word as GNU parallel spells one. `shaped` says the word starts
// as a form does, so that `--halt now,fail=0` and `--halt soon` are refused
// rather than read as the name of a job list; `formed`, that it is one,
// whatever its N.
struct HaltWord {
	bool shaped = false, formed = false, valid = false;
	Halt halt;
};

// Whether a word starts as a halt form's words do, in any letter case
// (soon, now, fail=1, NOW,FAIL=1): such a word is a form, if a wrong one,
// never a job list's name.
bool starts_as_halt(std::string_view text)
{
	std::string lower;
	for (char c : text.substr(0, 8))
		lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
	for (std::string_view word : {"soon", "now", "never", "fail", "success", "done"})
		if (lower.starts_with(word) &&
			(lower.size() == word.size() || lower[word.size()] == ',' || lower[word.size()] == '='))
			return true;
	return false;
}

HaltWord read_halt(std::string_view text)
{
	if (text == "never" || text == "0")
		return {true, true, true, {}};
	if (text == "1" || text == "2")
		return {true, true, true, {text == "1" ? Halt::When::soon : Halt::When::now, Halt::Count::fail, 1, false}};
	HaltWord word;
	word.shaped = starts_as_halt(text);
	const std::size_t comma = text.find(','), equals = text.find('=');
	if (comma == std::string_view::npos || equals == std::string_view::npos || equals < comma)
		return word;
	const std::string_view when = text.substr(0, comma), count = text.substr(comma + 1, equals - comma - 1);
	std::string_view n = text.substr(equals + 1);
	if (when == "soon")
		word.halt.when = Halt::When::soon;
	else if (when == "now")
		word.halt.when = Halt::When::now;
	else
		return word;
	if (count == "fail")
		word.halt.count = Halt::Count::fail;
	else if (count == "success")
		word.halt.count = Halt::Count::success;
	else if (count == "done")
		word.halt.count = Halt::Count::done;
	else
		return word;
	word.halt.percent = n.ends_with('%');
	if (word.halt.percent)
		n.remove_suffix(1);
	if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos)
		return word;
	word.shaped = word.formed = true;
	// No batch holds more jobs than a size_t counts, so a larger N halts
	// exactly as that largest one does.
	const std::optional<std::size_t> value = parse_number(n, SIZE_MAX);
	word.halt.n = value ? *value : SIZE_MAX;
	word.valid = word.halt.n >= 1 && (!word.halt.percent || word.halt.n <= 100);
	return word;
}

// Reads the arguments one by one, as getopt_long does: an option that
// takes a value takes it from the rest of its argument (-j4, --out=T) or
// from the next one.
class OptionParser {
public:
	OptionParser(std::span<const char *const> args, Output &err) : args_(args), err_(err) {}

	std::optional<Options> parse()
	{
		bool options_ended = false;
		for (i_ = 1; i_ < args_.size(); ++i_) {
			const std::string_view a = args_[i_];
			bool fine = true;
			if (options_ended || a == "-" || !a.starts_with("-"))
				fine = operand(args_[i_]);
			else if (a == "--")
				options_ended = true;
			else if (a.starts_with("--"))
				fine = long_option(a);
			else
				fine = short_options(a);
			if (!fine)
				return std::nullopt;
		}
		return finish();
	}

private:
	// Says what is wrong, with one argument or none, and answers false.
	bool wrong(const char *format, const char *what = "")
	{
		err_.write("lumacut-batch: ");
		err_.print(format, what);
		err_.write("\n");
		return false;
	}

	bool bad_threads(const char *option, const char *value)
	{
		err_.print("lumacut-batch: %s wants N, +N, -N or N%% with N from 0 to %u", option, os::kMaxCpus);
		if (value)
			err_.print(", not '%s'", value);
		err_.write("\n");
		return false;
	}

	// The value after an option, or null (said on err) when there is none.
	const char *value_after(const char *option)
	{
		if (i_ + 1 == args_.size()) {
			wrong("%s wants a value", option);
			return nullptr;
		}
		return args_[++i_];
	}

	bool operand(const char *arg)
	{
		if (cut_) {
			try {
				o_.bitmaps.push_back(arg);
			} catch (const std::bad_alloc &) {
				return wrong("%s", "out of memory");
			}
			return true;
		}
		if (have_list_)
			return wrong("one job list at most, not also '%s'", arg);
		have_list_ = true;
		o_.list = std::string_view(arg) == "-" ? nullptr : arg;
		return true;
	}

	bool threads(const char *option, const char *value)
	{
		return parse_threads(value, o_) || bad_threads(option, value);
	}

	// --halt's value is optional, as with getopt_long's optional_argument,
	// but GNU parallel's `--halt FORM` is read too: the next word is taken
	// only when it has a form's shape, so `--halt jobs.txt` keeps the list.
	bool halt(const char *value)
	{
		if (!value && i_ + 1 < args_.size() && read_halt(args_[i_ + 1]).shaped)
			value = args_[++i_];
		if (!value) {
			o_.halt = {Halt::When::soon, Halt::Count::fail, 1, false};
			return true;
		}
		const HaltWord word = read_halt(value);
		if (!word.formed)
			return wrong("--halt wants never, 0, 1, 2 or soon|now,fail|success|done=N or =N%%, not '%s'", value);
		if (!word.valid)
			return wrong("--halt wants N from 1 or N%% from 1%% to 100%%, not '%s'", value);
		o_.halt = word.halt;
		return true;
	}

	bool long_option(std::string_view a)
	{
		const std::size_t equals = a.find('=');
		const std::string_view name = a.substr(0, equals);
		const char *value = equals == std::string_view::npos ? nullptr : args_[i_] + equals + 1;

		static constexpr struct {
			std::string_view name;
			bool Options::*set;
		} flags[] = {{"--help", &Options::help}, {"--version", &Options::version}, {"--tag", &Options::tag},
			{"--dry-run", &Options::dry_run}, {"--resume", &Options::resume},
			{"--resume-failed", &Options::resume_failed}};
		for (const auto &flag : flags) {
			if (name != flag.name)
				continue;
			if (value) {
				err_.print("lumacut-batch: %s takes no value, not '%s'\n", flag.name.data(), args_[i_]);
				return false;
			}
			o_.*flag.set = true;
			return true;
		}
		static constexpr struct {
			const char *name;
			const char *Options::*set;
		} files[] = {{"--out", &Options::out_template}, {"--remaining", &Options::remaining},
			{"--joblog", &Options::joblog}};
		for (const auto &file : files) {
			if (name != file.name)
				continue;
			return (o_.*file.set = value ? value : value_after(file.name)) != nullptr;
		}
		if (name == "--halt")
			return halt(value);
		if (name == "--jobs") {
			if (!value && i_ + 1 == args_.size())
				return bad_threads("--jobs", nullptr);
			return threads("--jobs", value ? value : args_[++i_]);
		}
		if (name == "--cut") {
			// The axis may come after '=', the index never: it is the
			// next word, as with `--cut x 20`.
			if (!(o_.axis = value ? value : value_after("--cut")) || !(o_.index = value_after("--cut")))
				return false;
			if (have_list_)
				return wrong("with --cut every operand is a bitmap: '%s' is before it", o_.list ? o_.list : "-");
			cut_ = true;
			return true;
		}
		return wrong("unknown option '%s'", args_[i_]);
	}

	// -q, -0, -h and -j bundled as -qj4, -qj 4 or -q0.
	bool short_options(std::string_view a)
	{
		for (std::size_t k = 1; k < a.size(); ++k) {
			switch (a[k]) {
			case 'q':
				o_.quiet = true;
				break;
			case '0':
				o_.nul_separated = true;
				break;
			case 'h':
				o_.help = true;
				break;
			case 'j':
				if (k + 1 < a.size())
					return threads("-j", args_[i_] + k + 1);
				if (i_ + 1 == args_.size())
					return bad_threads("-j", nullptr);
				return threads("-j", args_[++i_]);
			default: {
				const char option[3] = {'-', a[k], '\0'};
				if (a.size() == 2)
					return wrong("unknown option '%s'", option);
				err_.print("lumacut-batch: unknown option '%s' in '%s'\n", option, args_[i_]);
				return false;
			}
			}
		}
		return true;
	}

	std::optional<Options> finish()
	{
		for (const auto &[given, name] : {std::pair{o_.resume, "--resume"}, std::pair{o_.resume_failed, "--resume-failed"}}) {
			if (given && !o_.joblog) {
				wrong("%s wants --joblog FILE: the log of the run to resume", name);
				return std::nullopt;
			}
		}
		if (o_.out_template && !cut_) {
			wrong("%s", "--out names the profiles of --cut");
			return std::nullopt;
		}
		if (cut_) {
			try {
				o_.pattern = o_.out_template ? o_.out_template : default_template(o_.axis, o_.index);
				std::string probe;
				if (!fill_template(o_.pattern, "", probe)) {
					wrong("--out '%s' holds no replacement string such as {.}: every job would write one file",
						o_.out_template);
					return std::nullopt;
				}
			} catch (const std::bad_alloc &) {
				wrong("%s", "out of memory");
				return std::nullopt;
			}
		}
		return std::move(o_);
	}

	std::span<const char *const> args_;
	Output &err_;
	std::size_t i_ = 1;
	Options o_;
	bool have_list_ = false, cut_ = false;
};

} // namespace

void print_help(Output &out, unsigned default_threads)
{
	out.write(kBatchUsage);
	out.print("Runs one lumacut cut a job, many at a time. Each line of JOBS (or of standard\n"
		  "input) is one job, the four arguments in.bmp line.csv x|y n separated by TAB\n"
		  "characters; blank lines are skipped and still counted as lines.\n"
		  "  -j N          run N jobs at once, 1 to %u; 0 or no -j: as many as this\n"
		  "                process may use (%u here): CPUs its affinity and cgroup allow,\n"
		  "                fewer where a small ulimit -n leaves descriptors for fewer;\n"
		  "                -j +N, -j -N: N more or fewer than that; -j N%%: N%% of it\n"
		  "  --jobs N      the same as -j N\n"
		  "  -0            fields end in NUL bytes, four to a job (find -print0)\n"
		  "  -q            print only the output of jobs that failed, and the summary\n"
		  "  --tag         put the job's line number and a TAB before each line it prints\n"
		  "  --halt [FORM] stop as parallel --halt FORM does. FORM: never; or soon (start\n"
		  "                no more jobs) or now (end as Ctrl-C does), then ,fail=N\n"
		  "                ,success=N or ,done=N: once N jobs, or N%% of all, so ended;\n"
		  "                0, 1, 2: never, soon,fail=1, now,fail=1. No FORM: soon,fail=1\n"
		  "                (and a next word that is no FORM is an operand)\n"
		  "  --dry-run     print each job's command, and run none\n"
		  "  --remaining FILE  at any end, even Ctrl-C, write there the list's entries\n"
		  "                still to do; running the batch on FILE does the rest\n"
		  "  --joblog FILE one row a job: line, status, seconds, input, profile\n"
		  "  --resume      run only the jobs the --joblog FILE does not record\n"
		  "  --resume-failed  rerun those it records as failed too, and the jobs after\n"
		  "                them that share a file with them\n"
		  "  --cut x|y n   cut every BITMAP operand (none: each line of standard input)\n"
		  "  --out TEMPLATE  the profile of each: {} the bitmap, {.} without extension,\n"
		  "                {/} its name, {//} its folder, {/.} its name without\n"
		  "                extension; by default {.}-xn.csv (axis and n as given)\n"
		  "  -h, --help    print this help\n"
		  "  --version     print the version\n"
		  "  --            end the options\n"
		  "A long option's value may also follow '=': --joblog=FILE, --halt=now,fail=1.\n",
		os::kMaxCpus, default_threads);
}

unsigned resolve_threads(const Options &options, unsigned default_threads)
{
	// Wide enough that no offset or share of a count overflows.
	const unsigned long long d = default_threads, n = options.threads;
	unsigned long long threads = d;
	switch (options.threads_given) {
	case Options::ThreadsGiven::count:
		threads = n == 0 ? d : n;
		break;
	case Options::ThreadsGiven::plus:
		threads = d + n;
		break;
	case Options::ThreadsGiven::minus:
		threads = d > n ? d - n : 1;
		break;
	case Options::ThreadsGiven::percent:
		threads = d * n / 100;
		break;
	}
	return static_cast<unsigned>(std::clamp<unsigned long long>(threads, 1, os::kMaxCpus));
}

std::optional<Options> parse_options(std::span<const char *const> args, Output &err)
{
	return OptionParser(args, err).parse();
}

} // namespace lumacut
