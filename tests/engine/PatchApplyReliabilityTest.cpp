// The apply of a patch in one file stopped where it hurts: killed at every point, on a full disk.
