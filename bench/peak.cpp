// Runs a command and prints its peak resident memory in KiB to stderr. A
// launcher this small adds nothing to what it measures (a child forked from
// a big process such as Python inherits that process's peak).
//   bench_peak command args...
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	pid_t pid = fork();
	if (pid == 0) {
		execvp(argv[1], argv + 1);
		_exit(127);
	}
	int status = 0;
	struct rusage usage {};
	if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
		return 1;
	std::fprintf(stderr, "%ld\n", usage.ru_maxrss);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
