#pragma once

namespace kestrune {

// Opens the folder `path` below the open folder `base` in one call, following no symbolic link on
// the way and never leaving `base`: openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS. `path`
// is components joined by "/", shorter than PATH_MAX. Returns the descriptor, or -1 with errno
// set: ENOSYS where openat2 cannot be used (the kernel or a sandbox's filter lacks it, or a test
// turned it off). On any failure the caller may open one component at a time with O_NOFOLLOW,
// which is slower but tells a link from a missing folder.
int OpenFolderBeneath(int base, const char* path, int flags);

// False makes OpenFolderBeneath answer ENOSYS, as on a kernel without openat2, so that tests can
// take the component-by-component paths of the walk and the export. Not to be changed while
// either runs.
void UseOpenat2ForTests(bool use);

}  // namespace kestrune
