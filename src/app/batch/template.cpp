// A --cut job's profile name, filled in from GNU parallel's replacement
// strings; where a name's folder part ends is the system's to say.
#include "app/batch/template.hpp"
#include "os/arguments.hpp"

#include <array>

namespace lumacut {

namespace {

// Where the folder part ends is the system's to say: on Windows it is
// found in the name's text, never in code-page bytes whose second byte of
// a character may be the one a backslash has.
std::size_t last_separator(std::string_view path)
{
	const std::size_t folder = os::name_folder_length(path);
	return folder == 0 ? std::string_view::npos : folder - 1;
}

std::string_view last_name(std::string_view path)
{
	const std::size_t at = last_separator(path);
	return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string_view folder(std::string_view path)
{
	const std::size_t at = last_separator(path);
	if (at == std::string_view::npos)
		return ".";
	return at == 0 ? path.substr(0, 1) : path.substr(0, at);
}

// Without the last name's extension.
std::string_view without_extension(std::string_view path)
{
	const std::string_view name = last_name(path);
	const std::size_t dot = name.rfind('.');
	if (dot == std::string_view::npos)
		return path;
	return path.substr(0, path.size() - (name.size() - dot));
}

struct Replacement {
	std::string_view text;
	std::string_view (*of)(std::string_view path);
};

// Longest first, so "{//}" is not read as "{/}" followed by text.
constexpr std::array<Replacement, 5> kReplacements{{
	{"{//}", folder},
	{"{/.}", [](std::string_view p) { return without_extension(last_name(p)); }},
	{"{/}", last_name},
	{"{.}", without_extension},
	{"{}", [](std::string_view p) { return p; }},
}};

} // namespace

bool fill_template(std::string_view pattern, std::string_view path, std::string &out)
{
	out.clear();
	bool replaced = false;
	for (std::size_t i = 0; i < pattern.size();) {
		const Replacement *found = nullptr;
		for (const Replacement &r : kReplacements)
			if (pattern.substr(i, r.text.size()) == r.text) {
				found = &r;
				break;
			}
		if (!found) {
			out.push_back(pattern[i++]);
			continue;
		}
		out.append(found->of(path));
		i += found->text.size();
		replaced = true;
	}
	return replaced;
}

std::string default_template(std::string_view axis, std::string_view index)
{
	std::string pattern = "{.}-";
	pattern.append(axis).append(index).append(".csv");
	return pattern;
}

} // namespace lumacut
