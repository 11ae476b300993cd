// --cut's profile template: GNU parallel's replacement strings.
#include "app/batch/template.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumacut {
namespace {

// Runs each row's pattern and path through fill_template and compares the name built, then checks
// patterns it refuses and the pattern default_template makes.
TEST(CutTemplate, ReplacementStrings)
{
	struct Row {
		const char *pattern, *path, *name;
	};
	// Only the last extension goes, so s.tar.bmp gives s.tar, and .hidden, whose sole dot comes
	// first, gives an empty name. Unknown braces stay literal when a real replacement string is
	// present: {x}{.} gives {x}a.
	for (const Row &row : {Row{"{}", "scans/a.b/s1.bmp", "scans/a.b/s1.bmp"}, Row{"{.}", "scans/a.b/s1.bmp", "scans/a.b/s1"},
		     Row{"{/}", "scans/a.b/s1.bmp", "s1.bmp"}, Row{"{//}", "scans/a.b/s1.bmp", "scans/a.b"},
		     Row{"{/.}", "scans/a.b/s1.bmp", "s1"}, Row{"{.}", "scans/a.b/s1", "scans/a.b/s1"},
		     Row{"{.}", "s.tar.bmp", "s.tar"}, Row{"{//}", "s1.bmp", "."}, Row{"{//}", "/s1.bmp", "/"},
		     Row{"{/}", "s1.bmp", "s1.bmp"}, Row{"{.}", ".hidden", ""},
		     Row{"out/{/.}-{//}.csv", "in/s1.bmp", "out/s1-in.csv"}, Row{"{{.}}", "a.bmp", "{a}"},
		     Row{"{x}{.}", "a.bmp", "{x}a"}, Row{"{.}-x20.csv", "scans/s1.bmp", "scans/s1-x20.csv"}}) {
		SCOPED_TRACE(std::string(row.pattern).append(" ").append(row.path));
		std::string name;
		EXPECT_TRUE(fill_template(row.pattern, row.path, name));
		EXPECT_EQ(name, row.name);
	}
	std::string name;
	EXPECT_FALSE(fill_template("p.csv", "a.bmp", name)) << "every job would write p.csv";
	// With {x} as plain text, nothing here varies with the path.
	EXPECT_FALSE(fill_template("{x}.csv", "a.bmp", name));
	// The index is passed as text, so 020 keeps its leading zero.
	EXPECT_EQ(default_template("xray", "020"), "{.}-xray020.csv") << "axis and index as given";
}

} // namespace
} // namespace lumacut
