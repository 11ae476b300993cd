// Held files on Windows: its paths do not name a process's handles.
#include "os/held.hpp"

namespace lumacut::os {

void hold_file(Handle) {}

bool names_held_file(const char *, const FileId &)
{
	return false;
}

bool holds_streams()
{
	return false;
}

DescriptorPath descriptor_path(const char *)
{
	return DescriptorPath::no;
}

bool descriptor_paths_known()
{
	return true;
}

} // namespace lumacut::os
