// Windows as its users meet it: a profile written again by a relative, an
// absolute or a dotted name, a name outside the ANSI code page, a folder
// deeper than MAX_PATH or reached by another spelling, a replace that
// Windows or another program refuses at its last step, a profile another
// program holds, one written in place that a full disk cuts short, two runs
// creating one profile, a stop from the console, and a batch that counts
// its list beside reading it.
#include "app/batch/batch.hpp"
#include "os/cleanup.hpp"
#include "os/cpus.hpp"
#include "os/error.hpp"
#include "os/identity.hpp"
#include "profile/profile.hpp"
#include "os/replace.hpp"
#include "os/windows/calls.hpp"
#include "os/windows/cleanup.hpp"
#include "os/windows/windows.hpp"

#include "bitmap_builder.hpp"
#include "capture.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace lumacut {
namespace {

namespace fs = std::filesystem;

std::wstring widen(const std::string &utf8)
{
	std::wstring wide(utf8.size(), L'\0');
	const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
		static_cast<int>(wide.size()));
	wide.resize(static_cast<std::size_t>(n));
	return wide;
}

std::string narrow(const std::wstring &wide)
{
	std::string utf8(4 * wide.size(), '\0');
	const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(),
		static_cast<int>(utf8.size()), nullptr, nullptr);
	utf8.resize(static_cast<std::size_t>(n));
	return utf8;
}

std::string utf16le_bytes(const std::wstring &wide)
{
	return std::string(reinterpret_cast<const char *>(wide.data()), 2 * wide.size());
}

// The bytes the C runtime would hand main for this text: the ANSI code page.
std::string in_code_page(const std::wstring &text)
{
	std::string bytes(4 * text.size() + 1, '\0');
	const int n = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, bytes.data(), static_cast<int>(bytes.size()),
		nullptr, nullptr);
	bytes.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
	return bytes;
}

bool code_page_shows(const std::wstring &text)
{
	BOOL lost = FALSE;
	::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0, nullptr, &lost);
	return !lost;
}

// The \\?\ form, so the test itself reaches folders deeper than MAX_PATH.
std::wstring long_form(const fs::path &path)
{
	return L"\\\\?\\" + fs::absolute(path).wstring();
}

std::optional<std::string> read_wide(const std::wstring &path)
{
	HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return std::nullopt;
	std::string text;
	char buf[4096];
	DWORD n = 0;
	while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
		text.append(buf, n);
	::CloseHandle(h);
	return text;
}

void write_wide(const std::wstring &path, const std::string &text)
{
	HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
	ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot make the fixture";
	DWORD n = 0;
	::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
	::CloseHandle(h);
}

bool temporaries_in(const std::wstring &folder)
{
	WIN32_FIND_DATAW entry;
	HANDLE find = ::FindFirstFileW((folder + L"\\.lumacut-*").c_str(), &entry);
	if (find == INVALID_HANDLE_VALUE)
		return false;
	::FindClose(find);
	return true;
}

struct Ran {
	DWORD status = 0;
	std::string out;
};

// Runs a program by a UTF-16 command line, as a console does, in `folder`.
Ran run_wide(const std::wstring &program, const std::vector<std::wstring> &args, const std::wstring &folder,
	const wchar_t *environment = nullptr, const std::wstring &input = L"NUL")
{
	std::wstring command = L"\"" + program + L"\"";
	for (const std::wstring &a : args)
		command += L" \"" + a + L"\"";
	SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
	HANDLE out_read, out_write;
	if (!::CreatePipe(&out_read, &out_write, &inherit, 0))
		throw std::runtime_error("CreatePipe failed");
	::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
	HANDLE none = ::CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
		nullptr);
	STARTUPINFOW startup{};
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = none;
	startup.hStdOutput = out_write;
	startup.hStdError = out_write;
	PROCESS_INFORMATION process{};
	if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
		    environment ? CREATE_UNICODE_ENVIRONMENT : 0, const_cast<wchar_t *>(environment), folder.c_str(),
		    &startup, &process))
		throw std::runtime_error("CreateProcessW failed: " + std::to_string(::GetLastError()));
	::CloseHandle(out_write);
	::CloseHandle(none);
	Ran ran;
	char buf[4096];
	DWORD n = 0;
	while (::ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0)
		ran.out.append(buf, n);
	::CloseHandle(out_read);
	::WaitForSingleObject(process.hProcess, INFINITE);
	::GetExitCodeProcess(process.hProcess, &ran.status);
	::CloseHandle(process.hProcess);
	::CloseHandle(process.hThread);
	return ran;
}

std::wstring lumacut_exe()
{
	return widen(test::program_path(LUMACUT_EXE));
}

// ---- texts for messages ----

// A temporary name of up to 32K characters goes into a 4096-byte buffer
// of WriteFailure: what is kept is terminated, whole characters only.
TEST(MessageTexts, ANameTooLongForItsBufferIsCutAtACharacterAndTerminated)
{
	struct Row {
		UINT code_page;
		std::wstring name;
		std::size_t kept; // bytes before the terminator
	};
	const std::wstring face = L"\U0001F600"; // a surrogate pair, 4 bytes of UTF-8
	std::wstring faces = L"a";
	while (faces.size() < 32000)
		faces += face;
	for (const Row &row : {Row{CP_UTF8, std::wstring(32000, L'\u00E9'), 4094},
		     Row{CP_UTF8, faces, 4093}, Row{932, L"ab" + std::wstring(32000, L'\u3042'), 4094},
		     Row{CP_UTF8, L"short", 5}}) {
		SCOPED_TRACE(row.kept);
		char buf[4096 + 16];
		std::memset(buf, 'x', sizeof buf);
		os::narrow_into(row.code_page, row.name.c_str(), buf, 4096);
		const void *end = std::memchr(buf, '\0', 4096);
		ASSERT_NE(end, nullptr) << "left unterminated";
		ASSERT_EQ(static_cast<const char *>(end) - buf, static_cast<std::ptrdiff_t>(row.kept));
		EXPECT_EQ(buf[4096], 'x') << "written beyond its buffer";
		std::wstring back(row.kept, L'\0');
		const int n = ::MultiByteToWideChar(row.code_page, MB_ERR_INVALID_CHARS, buf,
			static_cast<int>(row.kept), back.data(), static_cast<int>(back.size()));
		ASSERT_GT(n, 0) << "a character was split";
		back.resize(static_cast<std::size_t>(n));
		EXPECT_TRUE(row.name.starts_with(back));
	}
}

// Errors a user meets on a share or a drive name what to do, not an
// input/output error.
TEST(MessageTexts, SharesAndDevicesHaveTextsOfTheirOwn)
{
	struct Row {
		DWORD error;
		const char *text;
	};
	for (const Row &row : {Row{ERROR_BAD_NETPATH, "the network path was not found"},
		     Row{ERROR_NETNAME_DELETED, "the network name is no longer available"},
		     Row{ERROR_BAD_NET_NAME, "the network name cannot be found"},
		     Row{ERROR_NOT_READY, "the device is not ready"},
		     Row{ERROR_SHARING_VIOLATION, "the file is open in another program"},
		     Row{ERROR_LOCK_VIOLATION, "the file is locked by another program"}}) {
		SCOPED_TRACE(row.error);
		char text[256];
		EXPECT_STREQ(os::error_text(os::errno_of(row.error), text, sizeof text), row.text);
	}
	char text[256];
	EXPECT_STREQ(os::error_text(os::errno_of(ERROR_CRC), text, sizeof text), "Input/output error");
}

// ---- paths as the wide functions get them ----

TEST(WidePaths, LongPathsTakeTheLongFormAndDevicesStayAsGiven)
{
	const std::wstring deep = L"C:\\" + std::wstring(300, L'd') + L"\\p.csv";
	const std::wstring share = L"\\\\server\\share\\" + std::wstring(300, L's');
	struct Row {
		std::wstring full, extended;
	};
	for (const Row &row : {Row{L"C:\\a\\p.csv", L"C:\\a\\p.csv"}, Row{deep, L"\\\\?\\" + deep},
		     Row{share, L"\\\\?\\UNC" + share.substr(1)},
		     Row{L"\\\\?\\" + deep, L"\\\\?\\" + deep}, Row{L"\\\\.\\" + deep, L"\\\\.\\" + deep}}) {
		os::WidePath path;
		std::wmemcpy(path.text, row.full.c_str(), row.full.size() + 1);
		path.size = row.full.size();
		ASSERT_TRUE(os::extend_if_long(path));
		EXPECT_EQ(std::wstring(path.view()), row.extended);
		EXPECT_EQ(path.text[path.size], L'\0');
	}

	for (const char *device : {"NUL", "nul.txt", "CON", "com1.csv", "CONOUT$", "Lpt9 .x"}) {
		os::WidePath path;
		ASSERT_EQ(os::wide_path(device, path), 0) << device;
		EXPECT_EQ(std::wstring(path.view()), widen(device)) << "a device name is no file in a folder";
	}
	for (const wchar_t *name : {L"nulx", L"con2", L"com10.csv", L"a.nul"})
		EXPECT_EQ(os::device_name(name), nullptr) << "not a device";
}

TEST(WidePaths, RelativeAndDottedNamesBecomeFullAndAStreamsColonIsNoFolder)
{
	test::TempDir dir;
	const fs::path before = fs::current_path();
	fs::create_directory(dir.path / "sub");
	fs::current_path(dir.path / "sub");
	const std::wstring folder = fs::absolute(dir.path).wstring();
	struct Row {
		const char *given;
		std::wstring full;
	};
	for (const Row &row : {Row{"line.csv", folder + L"\\sub\\line.csv"}, Row{"..\\line.csv", folder + L"\\line.csv"},
		     Row{"./../sub/./x.csv", folder + L"\\sub\\x.csv"}}) {
		os::WidePath path;
		ASSERT_EQ(os::wide_path(row.given, path), 0);
		EXPECT_EQ(std::wstring(path.view()), row.full) << row.given;
	}
	fs::current_path(before);
	// The temporary name goes where the final name starts.
	const std::wstring close_to_limit = L"C:\\" + std::wstring(240, L'n') + L"\\p.csv";
	EXPECT_EQ(os::folder_length(close_to_limit), close_to_limit.size() - 5);
	EXPECT_EQ(os::folder_length(L"C:\\f\\out.csv:stream"), 5u) << "a stream's colon is no folder boundary";
}

TEST(WidePaths, JobKeysFoldNamesOfTheCodePageAsAFolderThatIgnoresCaseDoes)
{
	test::TempDir dir;
	struct Pair {
		std::wstring upper, lower;
	};
	// Letters of one Latin, Cyrillic or Greek pair that the code page shows.
	std::optional<Pair> shown;
	for (const Pair &pair : {Pair{L"\u00C4rger", L"\u00E4rger"}, Pair{L"\u0414\u043E\u043C", L"\u0434\u043E\u043C"},
		     Pair{L"\u03A9", L"\u03C9"}})
		if (!shown && code_page_shows(pair.upper) && code_page_shows(pair.lower))
			shown = pair;
	ASSERT_TRUE(shown) << "the code page " << ::GetACP() << " shows no pair: no case";
	const std::string folder = dir.path.string() + "\\";
	const std::string upper = folder + in_code_page(shown->upper + L".csv");
	const std::string lower = folder + in_code_page(shown->lower + L".csv");
	const std::string other = folder + "other.csv";
	EXPECT_EQ(os::name_keys(upper.c_str()).name, os::name_keys(lower.c_str()).name) << "one file to NTFS";
	EXPECT_NE(os::name_keys(upper.c_str()).name, os::name_keys(other.c_str()).name);
	EXPECT_FALSE(os::name_keys(upper.c_str()).barrier);
}

// ---- the program, run as a console runs it ----

class WindowsRuns : public testing::Test {
protected:
	test::TempDir dir;
	test::BitmapLayout layout = test::BitmapLayout{.width = 5, .height = 4};
	std::wstring folder = fs::absolute(dir.path).wstring();

	// Writes the bitmap at `input` and an old profile at `existing`, runs a
	// cut x 1 from `cwd` and checks the console, status and both files.
	void cut_replaces(const std::wstring &input, const std::wstring &profile_arg, const std::wstring &existing,
		const std::wstring &cwd)
	{
		const std::vector<std::uint8_t> bitmap = test::make_bitmap(layout);
		write_wide(input, std::string(bitmap.begin(), bitmap.end()));
		write_wide(existing, "old profile");
		const std::wstring input_arg = fs::path(input).filename().wstring();
		Ran ran = run_wide(lumacut_exe(), {input_arg, profile_arg, L"x", L"1"}, cwd);
		EXPECT_EQ(ran.out, test::console(test::report(layout, in_code_page(input_arg)) + "cut x = 1 \n"));
		EXPECT_EQ(ran.status, 0u);
		EXPECT_EQ(read_wide(existing), test::profile_text(test::column_of(layout, 1)));
		EXPECT_FALSE(temporaries_in(fs::path(existing).parent_path().wstring()));
	}
};

TEST_F(WindowsRuns, ReplaceAnExistingProfileByRelativeAbsoluteAndDottedNames)
{
	fs::create_directory(dir.path / "sub");
	const std::wstring in = folder + L"\\in.bmp", line = folder + L"\\line.csv";
	struct Row {
		std::wstring profile_arg, cwd;
	};
	for (const Row &row : {Row{L"line.csv", folder}, Row{line, folder}, Row{L"sub\\..\\line.csv", folder},
		     Row{L"..\\line.csv", folder + L"\\sub"}}) {
		SCOPED_TRACE(std::string(row.profile_arg.begin(), row.profile_arg.end()));
		if (row.cwd != folder)
			write_wide(row.cwd + L"\\in.bmp", "");
		cut_replaces(row.cwd + L"\\in.bmp", row.profile_arg, line, row.cwd);
	}
}

// A name that differs from the profile's only in case names it, as a plain
// write would, and the profile keeps the name its folder shows.
TEST_F(WindowsRuns, ReplaceKeepsTheNameTheFolderShows)
{
	const std::wstring in = folder + L"\\in.bmp", line = folder + L"\\line.csv";
	for (const wchar_t *spelling : {L"LINE.CSV", L"Line.Csv"}) {
		SCOPED_TRACE(std::string(spelling, spelling + std::wcslen(spelling)));
		cut_replaces(in, spelling, line, folder);
		std::vector<std::wstring> names;
		for (const fs::directory_entry &entry : fs::directory_iterator(dir.path))
			if (entry.path().extension() != L".bmp")
				names.push_back(entry.path().filename().wstring());
		EXPECT_EQ(names, std::vector<std::wstring>{L"line.csv"});
	}
}

TEST_F(WindowsRuns, NamesOutsideTheCodePageNameTheirOwnFiles)
{
	// Cyrillic and an emoji: no ANSI code page has both.
	const std::wstring name = L"\u043f\u0440\u043e\u0444\u0438\u043b\u044c-\U0001F600";
	ASSERT_FALSE(code_page_shows(name)) << "the code page " << ::GetACP() << " shows the name: no case";
	cut_replaces(folder + L"\\" + name + L".bmp", name + L".csv", folder + L"\\" + name + L".csv", folder);
	EXPECT_FALSE(fs::exists(dir.path / in_code_page(name + L".csv"))) << "no look-alike was written";
}

TEST_F(WindowsRuns, ProfilesInAFolderDeeperThanMaxPath)
{
	std::wstring deep = long_form(dir.path);
	for (int i = 0; i < 6; ++i) {
		deep += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + i));
		ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr));
	}
	const std::wstring plain = deep.substr(4);
	ASSERT_GT(plain.size(), std::size_t{MAX_PATH});
	const std::vector<std::uint8_t> bitmap = test::make_bitmap(layout);
	write_wide(folder + L"\\in.bmp", std::string(bitmap.begin(), bitmap.end()));
	const std::string expected = test::profile_text(test::column_of(layout, 1));
	for (const char *why : {"a new profile", "an existing profile"}) {
		SCOPED_TRACE(why);
		Ran ran = run_wide(lumacut_exe(), {L"in.bmp", plain + L"\\p.csv", L"x", L"1"}, folder);
		EXPECT_EQ(ran.status, 0u) << ran.out;
		EXPECT_EQ(read_wide(deep + L"\\p.csv"), expected);
		EXPECT_FALSE(temporaries_in(deep));
	}
}

TEST_F(WindowsRuns, ABatchReplacesRelativeNamesAsLumacutDoes)
{
	const std::vector<std::uint8_t> bitmap = test::make_bitmap(layout);
	write_wide(folder + L"\\in.bmp", std::string(bitmap.begin(), bitmap.end()));
	write_wide(folder + L"\\line.csv", "old profile");
	write_wide(folder + L"\\jobs.txt", "in.bmp\tline.csv\tx\t1\nin.bmp\tline.csv\tx\t2\n");
	Ran ran = run_wide(widen(test::program_path(LUMACUT_BATCH_EXE)), {L"jobs.txt"}, folder);
	const std::string report = test::report(layout, "in.bmp");
	EXPECT_EQ(ran.out, test::console(report + "cut x = 1 \n" + report + "cut x = 2 \n"));
	EXPECT_EQ(ran.status, 0u);
	EXPECT_EQ(read_wide(folder + L"\\line.csv"), test::profile_text(test::column_of(layout, 2)));
	EXPECT_FALSE(temporaries_in(folder));
}

// A list that starts with a byte order mark names files the code page cannot
// spell, and each job prints what lumacut prints given the same names.
TEST_F(WindowsRuns, ABatchReadsAListWithAByteOrderMarkAsUnicode)
{
	const std::wstring name = L"\u043f\u0440\u043e\u0444\u0438\u043b\u044c-\U0001F600";
	ASSERT_FALSE(code_page_shows(name)) << "the code page " << ::GetACP() << " shows the name: no case";
	const std::vector<std::uint8_t> bitmap = test::make_bitmap(layout);
	write_wide(folder + L"\\" + name + L".bmp", std::string(bitmap.begin(), bitmap.end()));
	const std::string expected = test::profile_text(test::column_of(layout, 1));
	using List = std::string (*)(const std::wstring &);
	const List utf8_list = [](const std::wstring &text) { return "\xEF\xBB\xBF" + narrow(text); };
	const List utf16_list = [](const std::wstring &text) { return "\xFF\xFE" + utf16le_bytes(text); };
	struct Row {
		const char *mark;
		std::wstring profile;
		List list;
	};
	for (const Row &row : {Row{"UTF-8", name + L"-8.csv", utf8_list}, Row{"UTF-16LE", name + L"-16.csv", utf16_list}}) {
		SCOPED_TRACE(row.mark);
		const std::vector<std::wstring> args = {name + L".bmp", row.profile, L"x", L"1"};
		const Ran lone = run_wide(lumacut_exe(), args, folder);
		ASSERT_EQ(lone.status, 0u) << lone.out;
		ASSERT_TRUE(::DeleteFileW((folder + L"\\" + row.profile).c_str()));
		write_wide(folder + L"\\jobs.txt", row.list(args[0] + L"\t" + args[1] + L"\t" + args[2] + L"\t1\n"));
		Ran ran = run_wide(widen(test::program_path(LUMACUT_BATCH_EXE)), {L"jobs.txt"}, folder);
		EXPECT_EQ(ran.out, lone.out);
		EXPECT_EQ(ran.out, test::console(test::report(layout, in_code_page(args[0])) + "cut x = 1 \n"));
		EXPECT_EQ(ran.status, 0u);
		EXPECT_EQ(read_wide(folder + L"\\" + row.profile), expected);
		EXPECT_FALSE(fs::exists(dir.path / in_code_page(row.profile))) << "no look-alike was written";
	}
}

// The jobs still to do of a UTF-16 list are its own bytes, after its mark,
// so the file they are written to is a list of the same text.
TEST_F(WindowsRuns, TheJobsStillToDoOfAUnicodeListKeepItsText)
{
	const std::wstring name = L"\u043f\u0440\u043e\u0444\u0438\u043b\u044c-\U0001F600";
	const std::vector<std::uint8_t> bitmap = test::make_bitmap(layout);
	write_wide(folder + L"\\in.bmp", std::string(bitmap.begin(), bitmap.end()));
	const std::wstring failing = name + L".bmp\t" + name + L".csv\tx\t1\r\n";
	write_wide(folder + L"\\jobs.txt", "\xFF\xFE" + utf16le_bytes(L"in.bmp\tp.csv\tx\t1\n" + failing));
	Ran ran = run_wide(widen(test::program_path(LUMACUT_BATCH_EXE)), {L"--remaining", L"left.txt", L"jobs.txt"},
		folder);
	EXPECT_EQ(ran.status, 1u) << ran.out;
	EXPECT_EQ(read_wide(folder + L"\\p.csv"), test::profile_text(test::column_of(layout, 1)));
	EXPECT_EQ(read_wide(folder + L"\\left.txt"), "\xFF\xFE" + utf16le_bytes(failing));
}

// Every name of lumacut-batch --cut is built from its text: a Shift_JIS
// name's second byte may be a backslash's, which splits no name, at code
// page 932 or any other.
TEST_F(WindowsRuns, ATemplateSplitsNamesOnlyAtTheirTextsSeparators)
{
	const std::vector<std::uint8_t> bitmap = test::make_bitmap(layout);
	const std::vector<std::wstring> names = {L"\u8868", L"\u80fd", L"\u5341", L"\u30bd\u30d5\u30c8"};
	std::vector<std::wstring> args = {L"-q", L"--cut", L"x", L"1", L"--out", L"out-{/}.csv"};
	for (const std::wstring &name : names) {
		write_wide(folder + L"\\" + name + L".bmp", std::string(bitmap.begin(), bitmap.end()));
		args.push_back(name + L".bmp");
	}
	const std::string expected = test::profile_text(test::column_of(layout, 1));
	Ran ran = run_wide(widen(test::program_path(LUMACUT_BATCH_EXE)), args, folder);
	EXPECT_EQ(ran.status, 0u) << ran.out;
	for (const std::wstring &name : names)
		EXPECT_EQ(read_wide(folder + L"\\out-" + name + L".bmp.csv"), expected) << narrow(name);
	fs::create_directory(dir.path / L"sub");
	ran = run_wide(widen(test::program_path(LUMACUT_BATCH_EXE)),
		{L"-q", L"--cut", L"x", L"1", L"--out", L"{//}\\sub\\{/.}-row.csv", names[3] + L".bmp"}, folder);
	EXPECT_EQ(ran.status, 0u) << ran.out;
	EXPECT_EQ(read_wide(folder + L"\\sub\\" + names[3] + L"-row.csv"), expected);
}

// A --cut operand opens its own file, never the stand-in the code page's
// best fit makes of it (cafe.bmp, ?.bmp, a\b.bmp), and prints as lumacut
// prints it.
TEST_F(WindowsRuns, CutOperandsOpenByTheirText)
{
	const std::vector<std::uint8_t> bitmap = test::make_bitmap(layout);
	write_wide(folder + L"\\cafe.bmp", "not the bitmap");
	const std::string expected = test::profile_text(test::column_of(layout, 1));
	for (const std::wstring stem : {L"caf\u00e9", L"\u2603", L"a\u00a5b"}) {
		SCOPED_TRACE(narrow(stem));
		write_wide(folder + L"\\" + stem + L".bmp", std::string(bitmap.begin(), bitmap.end()));
		const Ran lone = run_wide(lumacut_exe(), {stem + L".bmp", L"lone.csv", L"x", L"1"}, folder);
		Ran ran = run_wide(widen(test::program_path(LUMACUT_BATCH_EXE)), {L"--cut", L"x", L"1", stem + L".bmp"},
			folder);
		EXPECT_EQ(ran.status, 0u) << ran.out;
		EXPECT_EQ(ran.out, lone.out);
		EXPECT_EQ(read_wide(folder + L"\\" + stem + L"-x1.csv"), expected);
	}
	EXPECT_FALSE(fs::exists(dir.path / L"cafe-x1.csv"));
}

// The job log and the jobs still to do open by their text, given as a
// separate value or after '=', and are UTF-8 behind its mark: a list of
// the jobs still to do, read back, and a resume find the names again.
TEST_F(WindowsRuns, TheJobLogAndTheJobsStillToDoKeepTheirNamesText)
{
	const std::vector<std::uint8_t> bitmap = test::make_bitmap(layout);
	write_wide(folder + L"\\in.bmp", std::string(bitmap.begin(), bitmap.end()));
	const std::wstring snowman = L"\u2603.bmp";
	const std::wstring batch = widen(test::program_path(LUMACUT_BATCH_EXE));
	struct Row {
		std::vector<std::wstring> options;
		std::wstring log, left;
	};
	for (const Row &row : {Row{{L"--joblog", L"log\u2603.tsv", L"--remaining", L"left\u2603.txt"}, L"log\u2603.tsv",
		     L"left\u2603.txt"},
		     Row{{L"--joblog=caf\u00e9.tsv", L"--remaining=caf\u00e9.txt"}, L"caf\u00e9.tsv", L"caf\u00e9.txt"}}) {
		SCOPED_TRACE(narrow(row.log));
		::DeleteFileW((folder + L"\\" + snowman).c_str());
		std::vector<std::wstring> args = row.options;
		args.insert(args.end(), {L"--cut", L"x", L"1", L"in.bmp", snowman});
		Ran ran = run_wide(batch, args, folder);
		EXPECT_EQ(ran.status, 1u) << ran.out;
		const std::optional<std::string> log = read_wide(folder + L"\\" + row.log);
		ASSERT_TRUE(log);
		EXPECT_TRUE(log->starts_with("\xEF\xBB\xBFSeq\t")) << *log;
		EXPECT_NE(log->find(narrow(snowman)), std::string::npos) << *log;
		EXPECT_EQ(read_wide(folder + L"\\" + row.left), "\xEF\xBB\xBF" + narrow(snowman) + "\n");
		for (const wchar_t *lookalike : {L"cafe.tsv", L"cafe.txt"})
			EXPECT_FALSE(fs::exists(dir.path / lookalike)) << narrow(lookalike);
		write_wide(folder + L"\\" + snowman, std::string(bitmap.begin(), bitmap.end()));
		ran = run_wide(batch, {L"-q", L"--cut", L"x", L"2"}, folder, nullptr, folder + L"\\" + row.left);
		EXPECT_EQ(ran.status, 0u) << ran.out;
		EXPECT_EQ(read_wide(folder + L"\\\u2603-x2.csv"), test::profile_text(test::column_of(layout, 2)));
		args = {L"-q", L"--resume-failed", L"--joblog", row.log, L"--cut", L"x", L"1", L"in.bmp", snowman};
		ran = run_wide(batch, args, folder);
		EXPECT_EQ(ran.status, 0u) << ran.out;
		EXPECT_EQ(read_wide(folder + L"\\\u2603-x1.csv"), test::profile_text(test::column_of(layout, 1)));
	}
}

// ---- the replace's last step, made to fail ----

int write_new(void *, os::Handle h)
{
	return os::write_all(h, "new", 3);
}

struct Faked {
	int replaces = 0, moves = 0;
	std::vector<DWORD> replace_errors; // one a call, then the real call
	std::vector<DWORD> move_errors;
	bool replace_removes_target = false; // as ERROR_UNABLE_TO_MOVE_REPLACEMENT leaves it
	std::wstring made_before_move;      // another run makes this name first
	std::wstring moved_from;            // the temporary file's path, as given
	int writes = 0;
	int failing_writes = 0;      // the first ones, cut short as a full disk cuts them
	bool reader_refused = false; // the old bytes cannot be read
	std::wstring held;           // opens of this name are counted
	int opens = 0;
	// Another program's handle on the held name, closed at this open.
	HANDLE holder = INVALID_HANDLE_VALUE;
	int let_go_at = 0;
};
Faked faked;

// The first failing_writes write half the bytes asked, then fail as a full
// disk does.
BOOL WINAPI fake_write(HANDLE h, LPCVOID bytes, DWORD n, LPDWORD done, LPOVERLAPPED at)
{
	if (faked.writes++ >= faked.failing_writes)
		return ::WriteFile(h, bytes, n, done, at);
	::WriteFile(h, bytes, n / 2, done, at);
	::SetLastError(ERROR_DISK_FULL);
	return FALSE;
}

HANDLE WINAPI fake_reopen(HANDLE h, DWORD access, DWORD share, DWORD flags)
{
	if (faked.reader_refused) {
		::SetLastError(ERROR_ACCESS_DENIED);
		return INVALID_HANDLE_VALUE;
	}
	return ::ReOpenFile(h, access, share, flags);
}

HANDLE WINAPI fake_create(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
	DWORD disposition, DWORD flags, HANDLE model)
{
	if (!faked.held.empty() && ::_wcsicmp(path, faked.held.c_str()) == 0 && ++faked.opens == faked.let_go_at) {
		::CloseHandle(faked.holder);
		faked.holder = INVALID_HANDLE_VALUE;
	}
	return ::CreateFileW(path, access, share, security, disposition, flags, model);
}

// A volume that keeps no file ids answers zero.
BOOL WINAPI no_file_ids(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
	if (kind != FileIdInfo)
		return ::GetFileInformationByHandleEx(h, kind, info, size);
	std::memset(info, 0, size);
	return TRUE;
}

BOOL WINAPI fake_replace(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID a, LPVOID b)
{
	const std::size_t call = static_cast<std::size_t>(faked.replaces++);
	if (call < faked.replace_errors.size()) {
		if (faked.replace_errors[call] == ERROR_UNABLE_TO_MOVE_REPLACEMENT)
			::DeleteFileW(replaced);
		::SetLastError(faked.replace_errors[call]);
		return FALSE;
	}
	return ::ReplaceFileW(replaced, replacement, backup, flags, a, b);
}

BOOL WINAPI fake_move(LPCWSTR from, LPCWSTR to, DWORD flags)
{
	const std::size_t call = static_cast<std::size_t>(faked.moves++);
	faked.moved_from = from;
	if (!faked.made_before_move.empty()) {
		write_wide(faked.made_before_move, "the other run's profile");
		faked.made_before_move.clear();
	}
	if (call < faked.move_errors.size()) {
		::SetLastError(faked.move_errors[call]);
		return FALSE;
	}
	return ::MoveFileExW(from, to, flags);
}

class LastStep : public testing::Test {
protected:
	test::TempDir dir;
	std::string target = dir.file("p.csv");
	std::wstring wide_target = fs::absolute(dir.path / "p.csv").wstring();
	os::WriteFailure failure;
	void SetUp() override
	{
		faked = Faked{};
		os::windows_calls.replace_file = fake_replace;
		os::windows_calls.move_file = fake_move;
		os::windows_calls.hold_ms = 200;
		os::windows_calls.write_file = fake_write;
		os::windows_calls.reopen_file = fake_reopen;
		os::windows_calls.create_file = fake_create;
	}
	void TearDown() override
	{
		os::windows_calls = os::kWindowsCalls;
		if (faked.holder != INVALID_HANDLE_VALUE)
			::CloseHandle(faked.holder);
		faked = Faked{};
	}
	bool write() { return write_to(target); }
	bool write_to(const std::string &path)
	{
		return os::write_file({.path = path.c_str(), .writer = write_new, .context = nullptr, .size = 3, .input = std::nullopt, .console = std::nullopt}, failure) ==
			os::Written::file;
	}
};

TEST_F(LastStep, AReplacementReplaceFileCouldNotMoveIsMovedInItself)
{
	test::write_file(target, std::string("old"));
	faked.replace_errors = {ERROR_UNABLE_TO_MOVE_REPLACEMENT};
	EXPECT_TRUE(write());
	EXPECT_EQ(test::read_file(target), "new");
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

TEST_F(LastStep, WhereThatMoveFailsTooTheTemporaryFileStaysAndIsNamed)
{
	test::write_file(target, std::string("old"));
	faked.replace_errors = {ERROR_UNABLE_TO_MOVE_REPLACEMENT};
	faked.move_errors = {ERROR_ACCESS_DENIED};
	EXPECT_FALSE(write());
	EXPECT_EQ(failure.err, EACCES);
	ASSERT_NE(failure.left_behind[0], '\0');
	EXPECT_EQ(test::read_file(failure.left_behind), "new") << "the profile is kept, under the name the message gives";
	EXPECT_TRUE(failure.holds_profile);
	EXPECT_EQ(faked.moves, 1) << "a refusal is not waited out";

	// The message says where the profile is.
	test::write_file(target, std::string("old"));
	faked = Faked{};
	faked.replace_errors = {ERROR_UNABLE_TO_MOVE_REPLACEMENT};
	faked.move_errors = {ERROR_ACCESS_DENIED};
	test::Capture out;
	const std::vector<std::uint8_t> values{7, 200};
	EXPECT_FALSE(write_profile(target.c_str(), values, out.out()));
	const std::string start = "cannot write profile file [" + target + "]: Permission denied (the new profile is kept in [";
	ASSERT_TRUE(out.text().starts_with(start)) << out.text();
	ASSERT_TRUE(out.text().ends_with("])\n")) << out.text();
	const std::string kept = out.text().substr(start.size(), out.text().size() - start.size() - 3);
	EXPECT_EQ(test::read_file(kept), test::profile_text({7, 200}));
}

TEST_F(LastStep, OnlyAHeldFileIsWaitedFor)
{
	struct Row {
		DWORD error;
		int calls; // replaces tried
		bool written;
	};
	// A refusal is not waited out; it is written in place, as a plain write
	// that needs no delete right writes it.
	for (const Row &row : {Row{ERROR_SHARING_VIOLATION, 4, true}, Row{ERROR_LOCK_VIOLATION, 4, true},
		     Row{ERROR_ACCESS_DENIED, 1, true}}) {
		SCOPED_TRACE(row.error);
		test::write_file(target, std::string("old"));
		faked = Faked{};
		faked.replace_errors = {row.error, row.error, row.error};
		EXPECT_EQ(write(), row.written);
		EXPECT_EQ(faked.replaces, row.calls);
		EXPECT_EQ(test::read_file(target), row.written ? "new" : "old");
		EXPECT_FALSE(test::temporaries_left(dir.path));
	}
	// Held for longer than the wait (a reader that opened it without
	// letting it be deleted): written in place after the wait.
	faked = Faked{};
	faked.replace_errors.assign(1000, ERROR_SHARING_VIOLATION);
	EXPECT_TRUE(write());
	EXPECT_GT(faked.replaces, 1);
	EXPECT_EQ(test::read_file(target), "new");
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// A profile that is a link to a file elsewhere: the file it leads to gets
// the profile and the link stays a link, as a plain write leaves them;
// ReplaceFile would replace the link (under Wine, remove its target).
TEST_F(LastStep, ALinkStaysALinkAndItsTargetIsWritten)
{
	os::windows_calls = os::kWindowsCalls;
	fs::create_directories(dir.path / "keep");
	const std::string kept = dir.file("keep/data.csv"), link = dir.file("link.csv");
	test::write_file(kept, std::string("old"));
	// Wine 8 answers success and makes nothing.
	if (!::CreateSymbolicLinkW(fs::absolute(link).wstring().c_str(), fs::absolute(kept).wstring().c_str(), 0) ||
		!fs::is_symlink(link))
		GTEST_SKIP() << "no symbolic link could be made here (error " << ::GetLastError() << ")";
	EXPECT_TRUE(write_to(link));
	EXPECT_EQ(test::read_file(kept), "new");
	EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(LastStep, ANameAnotherRunMadeMeanwhileGoesBackThroughTheGate)
{
	faked.made_before_move = wide_target;
	EXPECT_TRUE(write()) << failure.err;
	EXPECT_EQ(test::read_file(target), "new");
	EXPECT_EQ(faked.moves, 1) << "the new name is never moved over";
	EXPECT_EQ(faked.replaces, 1) << "the file made meanwhile is replaced, through its gate";
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

TEST_F(LastStep, ATemporaryNameBeyondMaxPathTakesTheLongForm)
{
	// A target that is short enough itself, whose temporary name is not.
	const std::wstring folder = fs::absolute(dir.path).wstring();
	ASSERT_LT(folder.size(), std::size_t{200});
	const std::wstring sub = long_form(dir.path) + L"\\" + std::wstring(246 - folder.size(), L'f');
	ASSERT_TRUE(::CreateDirectoryW(sub.c_str(), nullptr));
	target = in_code_page(sub.substr(4) + L"\\p.csv");
	ASSERT_LT(target.size(), std::size_t{MAX_PATH});
	ASSERT_TRUE(write()) << failure.err;
	EXPECT_EQ(faked.moved_from.substr(0, 4), L"\\\\?\\");
	EXPECT_GE(faked.moved_from.size(), std::size_t{MAX_PATH + 4});
	EXPECT_EQ(read_wide(sub + L"\\p.csv"), "new");
}

TEST_F(LastStep, AStreamIsWrittenInPlace)
{
	test::write_file(target, std::string("old"));
	const std::string stream = target + ":s";
	EXPECT_TRUE(write_to(stream));
	EXPECT_EQ(test::read_file(stream), "new");
	EXPECT_EQ(faked.moves + faked.replaces, 0) << "no move can make a stream";
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// Another program holds the profile without sharing it, as an editor or a
// virus scanner does: the gate waits for it as the replace does, and the
// message says what keeps the file.
TEST_F(LastStep, AProfileAnotherProgramHoldsIsWaitedForAtItsGate)
{
	test::write_file(target, std::string("old"));
	const auto hold = [&] {
		faked.holder = ::CreateFileW(wide_target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
		ASSERT_NE(faked.holder, INVALID_HANDLE_VALUE);
		faked.held = wide_target;
	};
	const auto let_go = [] {
		if (faked.holder != INVALID_HANDLE_VALUE)
			::CloseHandle(faked.holder);
		faked = Faked{};
	};
	hold();
	faked.let_go_at = 3;
	EXPECT_TRUE(write()) << failure.err;
	EXPECT_EQ(faked.opens, 3) << "two opens refused, the third let through";
	let_go();
	EXPECT_EQ(test::read_file(target), "new");

	test::write_file(target, std::string("old"));
	hold();
	test::Capture out;
	const std::vector<std::uint8_t> values{7, 200};
	EXPECT_FALSE(write_profile(target.c_str(), values, out.out()));
	EXPECT_EQ(out.text(), "cannot create profile file [" + target + "]: the file is open in another program\n");
	EXPECT_GT(faked.opens, 1) << "waited for";
	let_go();
	EXPECT_EQ(test::read_file(target), "old");
}

// Its drive substituted for the folder, removed again.
struct SubstitutedDrive {
	std::wstring name, folder;
	~SubstitutedDrive()
	{
		if (!name.empty())
			::DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name.c_str(), folder.c_str());
	}
};

// The folder by a spelling that no final path of its files shows: under
// Wine its Unix path on drive Z:, elsewhere a drive substituted for it.
// Empty where there is none.
std::wstring other_spelling(const std::wstring &folder, SubstitutedDrive &drive)
{
	using UnixName = char *(CDECL *)(LPCWSTR);
	const FARPROC wine = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
	if (wine) {
		char *name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(wine))(folder.c_str());
		if (!name)
			return {};
		std::wstring spelled = L"Z:" + widen(name);
		::HeapFree(::GetProcessHeap(), 0, name);
		std::replace(spelled.begin(), spelled.end(), L'/', L'\\');
		return spelled;
	}
	const DWORD used = ::GetLogicalDrives();
	for (wchar_t letter = L'Z'; letter > L'D'; --letter)
		if (!(used & (DWORD{1} << (letter - L'A')))) {
			const std::wstring name{letter, L':'};
			if (!::DefineDosDeviceW(0, name.c_str(), folder.c_str()))
				return {};
			drive = {name, folder};
			return name;
		}
	return {};
}

// Two spellings of one folder, such as a mapped drive and its share's UNC
// path, are one folder by its volume and file id: the profile is replaced
// whole under the name the folder shows. Where the volume keeps no ids, it
// is not known to be one folder, and the profile is written in place.
TEST_F(LastStep, AFolderReachedByAnotherSpellingIsKnownByItsId)
{
	SubstitutedDrive drive;
	const std::wstring folder = other_spelling(fs::absolute(dir.path).wstring(), drive);
	if (folder.empty())
		GTEST_SKIP() << "the folder has no other spelling here";
	const std::string other = in_code_page(folder + L"\\P.CSV");
	test::write_file(target, std::string("old"));
	EXPECT_TRUE(write_to(other)) << failure.err;
	EXPECT_EQ(faked.replaces, 1) << "replaced whole, not written in place";
	EXPECT_EQ(test::read_file(target), "new");
	std::vector<std::wstring> names;
	for (const fs::directory_entry &entry : fs::directory_iterator(dir.path))
		names.push_back(entry.path().filename().wstring());
	EXPECT_EQ(names, std::vector<std::wstring>{L"p.csv"});

	test::write_file(target, std::string("old"));
	faked = Faked{};
	os::windows_calls.file_information = no_file_ids;
	EXPECT_TRUE(write_to(other)) << failure.err;
	EXPECT_EQ(faked.replaces + faked.moves, 0) << "written in place";
	EXPECT_EQ(test::read_file(target), "new");
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// ---- a profile written in place ----

int write_text(void *text, os::Handle h)
{
	const std::string &bytes = *static_cast<const std::string *>(text);
	return os::write_all(h, bytes.data(), bytes.size());
}

// A profile with a second name (a hard link) is written in place, where its
// old bytes are all a failure has to go back to.
class InPlace : public LastStep {
protected:
	std::string link = dir.file("q.csv");
	void SetUp() override
	{
		LastStep::SetUp();
		test::write_file(target, std::string("old"));
		ASSERT_TRUE(::CreateHardLinkW(fs::absolute(link).wstring().c_str(), wide_target.c_str(), nullptr))
			<< ::GetLastError();
	}
	bool write_text_over(const std::string &old, std::string text)
	{
		test::write_file(target, old);
		failure = os::WriteFailure{};
		faked.writes = 0;
		return os::write_file({.path = target.c_str(), .writer = write_text, .context = &text, .size = text.size(),
				       .input = std::nullopt, .console = std::nullopt},
			       failure) == os::Written::file;
	}
	// Both names show these bytes, and nothing was replaced.
	bool holds(const std::string &bytes)
	{
		return faked.replaces + faked.moves == 0 && test::read_file(target) == bytes &&
			test::read_file(link) == bytes;
	}
};

TEST_F(InPlace, TheOldProfileStaysUntilTheNewOneIsWhole)
{
	struct Row {
		std::string old, text;
	};
	const std::string at_the_bound(std::size_t{64} << 20, 'o');
	for (const Row &row : {Row{"old profile, longer than the new", "new one"},
		     Row{"old", "a new profile, longer than the old"}, Row{at_the_bound, "new one"}}) {
		SCOPED_TRACE(row.old.size());
		faked.failing_writes = 0;
		EXPECT_TRUE(write_text_over(row.old, row.text)) << failure.err;
		EXPECT_TRUE(holds(row.text)) << "the end is set after the last new byte";
		faked.failing_writes = 1;
		EXPECT_FALSE(write_text_over(row.old, row.text));
		EXPECT_EQ(failure.err, ENOSPC);
		EXPECT_FALSE(failure.incomplete);
		EXPECT_GT(faked.writes, 1) << "the old bytes were written back";
		EXPECT_TRUE(holds(row.old)) << "the old bytes and length are back";
	}
	test::write_file(target, std::string("old"));
	faked.failing_writes = 1;
	faked.writes = 0;
	test::Capture out;
	const std::vector<std::uint8_t> values{7, 200};
	EXPECT_FALSE(write_profile(target.c_str(), values, out.out()));
	EXPECT_EQ(out.text(), "cannot write profile file [" + target + "]: No space left on device\n");
	EXPECT_TRUE(holds("old"));
}

TEST_F(InPlace, WhereTheOldBytesCannotComeBackTheFileIsCalledIncomplete)
{
	struct Row {
		const char *why;
		std::string old;
		bool reader_refused;
		int failing_writes;
	};
	const std::string past_the_bound((std::size_t{64} << 20) + 1, 'o');
	for (const Row &row : {Row{"the old bytes cannot be read", "old profile", true, 1},
		     Row{"putting them back fails too", "old profile", false, 1000},
		     Row{"the old file is larger than the bound", past_the_bound, false, 1}}) {
		SCOPED_TRACE(row.why);
		faked.reader_refused = row.reader_refused;
		faked.failing_writes = row.failing_writes;
		EXPECT_FALSE(write_text_over(row.old, "a new profile, longer than the old"));
		EXPECT_EQ(failure.err, ENOSPC);
		EXPECT_TRUE(failure.incomplete);
		EXPECT_TRUE(test::read_file(target) != row.old) << "the old bytes are gone";
	}
	faked.reader_refused = true;
	faked.failing_writes = 0;
	EXPECT_TRUE(write_text_over("old profile", "new profile")) << "an unreadable profile is still written";
	EXPECT_TRUE(holds("new profile"));

	faked.failing_writes = 1;
	faked.writes = 0;
	test::Capture out;
	const std::vector<std::uint8_t> values{7, 200};
	EXPECT_FALSE(write_profile(target.c_str(), values, out.out()));
	EXPECT_EQ(out.text(),
		"cannot write profile file [" + target + "]: No space left on device: the file is now incomplete\n");
}

// ---- stops from the console ----

// The stop arrives while the temporary file is open for writing, on a
// thread of its own as the system delivers it; the writer never finishes.
int write_until_stopped(void *event, os::Handle)
{
	std::thread([event] { os::on_console_stop(*static_cast<DWORD *>(event)); }).detach();
	::Sleep(20000);
	return EIO;
}

// Started by the test below, this program first writes a profile that a
// stop meets, before any test runs.
const bool kChildWrite = [] {
	const char *target = std::getenv("LUMACUT_STOP_TARGET");
	if (!target)
		return false;
	DWORD event = static_cast<DWORD>(std::atoi(std::getenv("LUMACUT_STOP_EVENT")));
	os::WriteFailure failure;
	os::write_file({.path = target, .writer = write_until_stopped, .context = &event, .size = 3, .input = std::nullopt, .console = std::nullopt}, failure);
	std::_Exit(3); // the stop never came
}();

// The child below: its stop comes while a profile is written in place, and
// tells through the wait it is given when it waits for that write.
struct StopInPlace {
	HANDLE stop_waits = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
	bool write_never_ends = false;
};
StopInPlace stop_in_place;

DWORD WINAPI wait_of_the_stop(HANDLE h, DWORD ms)
{
	std::printf("the stop waits at most %lu ms\n", static_cast<unsigned long>(ms));
	std::fflush(stdout);
	if (stop_in_place.write_never_ends)
		return WAIT_TIMEOUT;
	::SetEvent(stop_in_place.stop_waits);
	return ::WaitForSingleObject(h, ms);
}

// Half the profile written over the old one, the stop sent; the rest only
// once the stop is waiting.
int write_through_a_stop(void *, os::Handle h)
{
	if (int err = os::write_all(h, "new ", 4))
		return err;
	std::thread([] { os::on_console_stop(CTRL_C_EVENT); }).detach();
	::WaitForSingleObject(stop_in_place.stop_waits, INFINITE);
	return os::write_all(h, "profile", 7);
}

const bool kChildWritesInPlace = [] {
	const char *target = std::getenv("LUMACUT_IN_PLACE_TARGET");
	if (!target)
		return false;
	stop_in_place.write_never_ends = std::getenv("LUMACUT_IN_PLACE_NEVER_ENDS") != nullptr;
	os::windows_calls.wait_for_object = wait_of_the_stop;
	os::WriteFailure failure;
	os::write_file({.path = target, .writer = write_through_a_stop, .context = nullptr, .size = 11,
			       .input = std::nullopt, .console = std::nullopt},
		failure);
	// The stop ends the process once the write is whole; this thread only
	// waits for it, a while.
	::Sleep(10000);
	std::_Exit(3); // the stop never came
}();

// A stop waits for a profile being written in place, so the file holds the
// new profile whole; for a write that does not end, no longer than 2 s of
// the 5 s Windows gives a closed console.
TEST(ConsoleStop, WaitsForAWriteInPlaceAWhile)
{
	wchar_t self[MAX_PATH];
	::GetModuleFileNameW(nullptr, self, MAX_PATH);
	for (bool never_ends : {false, true}) {
		SCOPED_TRACE(never_ends ? "a write that never ends" : "a write that ends");
		test::TempDir dir;
		const std::string target = dir.file("p.csv"), link = dir.file("q.csv");
		test::write_file(target, std::string("old profile, longer than the new"));
		ASSERT_TRUE(::CreateHardLinkW(widen(link).c_str(), widen(target).c_str(), nullptr)) << ::GetLastError();
		std::wstring environment = L"LUMACUT_IN_PLACE_TARGET=" + widen(target) + L'\0';
		if (never_ends)
			environment += std::wstring(L"LUMACUT_IN_PLACE_NEVER_ENDS=1") + L'\0';
		environment += L'\0';
		Ran ran = run_wide(self, {}, fs::absolute(dir.path).wstring(), environment.c_str());
		EXPECT_EQ(ran.status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << ran.out;
		EXPECT_NE(ran.out.find("the stop waits at most 2000 ms"), std::string::npos) << ran.out;
		if (!never_ends) {
			EXPECT_EQ(test::read_file(target), "new profile");
			EXPECT_EQ(test::read_file(link), "new profile");
		}
	}
}

TEST(ConsoleStop, RemovesTheTemporaryFileAndEndsAsTheConsoleEnds)
{
	wchar_t self[MAX_PATH];
	::GetModuleFileNameW(nullptr, self, MAX_PATH);
	for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_CLOSE_EVENT}}) {
		SCOPED_TRACE(event);
		test::TempDir dir;
		const std::string target = dir.file("p.csv");
		test::write_file(target, std::string("old"));
		std::wstring environment = L"LUMACUT_STOP_TARGET=" + widen(target) + L'\0' + L"LUMACUT_STOP_EVENT=" +
			std::to_wstring(event) + L'\0' + L'\0';
		Ran ran = run_wide(self, {}, fs::absolute(dir.path).wstring(),
			environment.c_str());
		EXPECT_EQ(ran.status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << ran.out;
		EXPECT_EQ(test::read_file(target), "old");
		EXPECT_FALSE(test::temporaries_left(dir.path));
	}
}

// The child below: a second stop comes while the first says the last
// words, and the batch clears them meanwhile; the process's end is only
// counted, so the child can tell what happened.
struct TwoStops {
	std::atomic<int> words{0};
	std::atomic<int> ends{0};
	std::atomic<UINT> status{0};
	std::atomic<bool> words_said{false};
	std::atomic<bool> cleared_after_words{false};
	HANDLE later_waits = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
	std::thread second, clearing;
	std::atomic<BOOL> second_handled{FALSE};
};
TwoStops two_stops;

DWORD WINAPI wait_of_two_stops(HANDLE h, DWORD ms)
{
	if (ms == INFINITE)
		::SetEvent(two_stops.later_waits);
	return ::WaitForSingleObject(h, ms);
}

void WINAPI counted_end(UINT status)
{
	++two_stops.ends;
	two_stops.status = status;
}

void counted_words(void *, bool)
{
	if (++two_stops.words == 1) {
		two_stops.second = std::thread([] { two_stops.second_handled = os::on_console_stop(CTRL_BREAK_EVENT); });
		::WaitForSingleObject(two_stops.later_waits, 5000);
		two_stops.clearing = std::thread([] {
			os::on_stop(nullptr, nullptr);
			two_stops.cleared_after_words = two_stops.words_said.load();
		});
		::Sleep(200);
		two_stops.words_said = true;
	}
}

void report_two_stops()
{
	std::printf("last words %d, ends %d, status %#x, second stop %s, cleared %s\n", two_stops.words.load(),
		two_stops.ends.load(), static_cast<unsigned>(two_stops.status.load()),
		two_stops.second_handled.load() ? "handled" : "refused",
		two_stops.cleared_after_words.load() ? "after the words" : "under them");
	std::fflush(stdout);
}

const bool kChildTakesTwoStops = [] {
	if (!std::getenv("LUMACUT_TWO_STOPS"))
		return false;
	os::windows_calls.wait_for_object = wait_of_two_stops;
	os::windows_calls.exit_process = counted_end;
	os::on_stop(counted_words, nullptr);
	// Two stops that both went on to the end would hold each other up.
	std::thread([] {
		::Sleep(10000);
		std::printf("stuck: ");
		report_two_stops();
		std::_Exit(4);
	}).detach();
	std::thread first([] { os::on_console_stop(CTRL_C_EVENT); });
	first.join();
	if (two_stops.second.joinable())
		two_stops.second.join();
	if (two_stops.clearing.joinable())
		two_stops.clearing.join();
	report_two_stops();
	std::_Exit(0);
}();

// However many stops come, the last words are said once and the process
// ended once; the batch's clearing of the words waits for them.
TEST(ConsoleStop, ASecondStopWaitsForTheFirst)
{
	wchar_t self[MAX_PATH];
	::GetModuleFileNameW(nullptr, self, MAX_PATH);
	test::TempDir dir;
	const std::wstring environment = std::wstring(L"LUMACUT_TWO_STOPS=1") + L'\0' + L'\0';
	Ran ran = run_wide(self, {}, fs::absolute(dir.path).wstring(), environment.c_str());
	EXPECT_EQ(ran.status, 0u) << ran.out;
	EXPECT_EQ(ran.out.substr(0, ran.out.find_first_of("\r\n")),
		"last words 1, ends 1, status 0xc000013a, second stop handled, cleared after the words");
}

// ---- the processors a batch counts on ----

// Every processor group counts, so never fewer than the process's own
// group gives.
TEST(Processors, TheDefaultCountsAtLeastTheProcessorsOfTheProcesssGroup)
{
	DWORD_PTR process = 0, system = 0;
	ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
	unsigned in_group = 0;
	for (; process; process &= process - 1)
		++in_group;
	EXPECT_GE(os::usable_cpus(), std::min(in_group, os::kMaxCpus));
}

// ---- the batch's progress line and its count of the list ----

BOOL WINAPI error_is_a_console(HANDLE h, LPDWORD mode)
{
	*mode = ENABLE_PROCESSED_OUTPUT;
	return h == ::GetStdHandle(STD_ERROR_HANDLE);
}

TEST(BatchCount, AListCountedForTheProgressLineStillRunsWhole)
{
	test::TempDir dir;
	test::BitmapLayout layout{.width = 3, .height = 2};
	const std::string in = dir.file("in.bmp");
	test::write_file(in, test::make_bitmap(layout));
	// Longer than two reads of the list, so its reader comes back to it
	// after the count has read it through; long names keep the jobs few.
	constexpr int kJobs = 400;
	std::string dotted = dir.path.string();
	for (int i = 0; i < 160; ++i)
		dotted += "\\.";
	std::string list;
	for (int i = 0; i < kJobs; ++i)
		list += dotted + "\\in.bmp\tNUL\tx\t" + std::to_string(i % 3) + "\n";
	ASSERT_GT(list.size(), std::size_t{2} << 16);
	const std::string list_path = dir.file("jobs.txt");
	test::write_file(list_path, list);

	os::windows_calls.get_console_mode = error_is_a_console;
	test::Capture out, err;
	const char *args[] = {"lumacut-batch", "-j", "4", list_path.c_str()};
	const int status = run_batch(args, out.out(), err.out());
	os::windows_calls = os::kWindowsCalls;
	EXPECT_EQ(status, 0);
	std::size_t ran = 0;
	for (std::size_t at = 0; (at = out.text().find("file name [", at)) != std::string::npos; ++at)
		++ran;
	EXPECT_EQ(ran, std::size_t{kJobs});
	EXPECT_NE(err.text().find(" of " + std::to_string(kJobs)), std::string::npos)
		<< "the progress line was drawn with its total: " << err.text().substr(0, 200);
}

} // namespace
} // namespace lumacut
