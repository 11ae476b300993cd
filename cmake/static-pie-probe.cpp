// Built and run at configure time with the build's own flags and
// -static-pie: lumacut is linked that way only if this starts and runs.
// A thread and the C++ library, as lumacut-batch uses them.
#include <cstdio>
#include <string>
#include <thread>

int main()
{
	std::string text = "static";
	std::thread worker([&text] { text += "-pie"; });
	worker.join();
	return std::puts(text.c_str()) < 0 ? 1 : 0;
}
