// The stop signals on Windows: Ctrl-C and termination by the C runtime.
#include "os/cleanup.hpp"

#include <csignal>
#include <mutex>

namespace lumacut::os {

namespace {

void on_stop_signal(int signal)
{
	remove_listed_temps();
	std::signal(signal, SIG_DFL);
	std::raise(signal);
}

void install_handlers()
{
	for (int signal : {SIGINT, SIGTERM}) {
		auto before = std::signal(signal, on_stop_signal);
		if (before == SIG_IGN)
			std::signal(signal, SIG_IGN);
	}
}

} // namespace

void install_signal_handlers()
{
	static std::once_flag installed;
	std::call_once(installed, install_handlers);
}

} // namespace lumacut::os
