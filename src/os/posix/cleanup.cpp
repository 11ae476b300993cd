// The stop signals on POSIX.
#include "os/cleanup.hpp"

#include <csignal>
#include <mutex>

namespace lumacut::os {

namespace {

void on_stop_signal(int signal)
{
	remove_listed_temps();
	::signal(signal, SIG_DFL);
	::raise(signal);
}

void install_handlers()
{
	::signal(SIGXFSZ, SIG_IGN);
	for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
		struct sigaction now {};
		if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_IGN)
			continue;
		struct sigaction stop {};
		stop.sa_handler = on_stop_signal;
		stop.sa_flags = SA_RESTART;
		sigemptyset(&stop.sa_mask);
		::sigaction(signal, &stop, nullptr);
	}
}

} // namespace

void install_signal_handlers()
{
	static std::once_flag installed;
	std::call_once(installed, install_handlers);
}

} // namespace lumacut::os
