#pragma once

namespace kestrune {

// Why one line of the result list did not copy.
enum class TCopyFailure {
    MissingSource,     // no file of that name below the source folder
    Unreadable,        // the source could not be opened or read
    FolderNotCreated,  // a folder on the way to the destination file could not be created
    NotWritable,       // the destination could not be written (full, no permission, ...)
    ReadOnlyKept,      // a destination file without write permission was there and was kept
    Refused,           // the line has a ".." component and could reach outside the folders
    NotRegularFile,    // the source is a FIFO, socket, device or folder
    ThroughLink,       // a folder of the line is a symbolic link, in the source or the destination
    InvalidName,       // the line holds a NUL byte, which no file name can
    Changed,           // the file changed while it was packed: its bytes no longer give its digest
    NotUtf8,           // a name or link target that is not UTF-8, which a zip cannot hold
};

}  // namespace kestrune
