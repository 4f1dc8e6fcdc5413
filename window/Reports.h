#pragma once

#include <QString>
#include <string>
#include <vector>

#include "Export.h"
#include "ScanFolder.h"
#include "SnapshotFile.h"

// The texts of the message boxes that report what a scan or an export could not do. Each names
// how many and lists the first few, so that a long list of failures still fits on the screen.
// The engine hands back reasons and errno values; this is the one place that words them.

// After a scan: folders below the scanned one that could not be read, so the snapshot may be
// incomplete. Each path is followed by why, where the window has words for its errno.
QString UnreadableFoldersText(const std::vector<kestrune::TUnreadable>& folders);

// After a scan: folders that could not be read and files whose type or stamp could not be read,
// the folders first. With only folders it is UnreadableFoldersText.
QString UnreadableEntriesText(const std::vector<kestrune::TUnreadable>& folders,
                              const std::vector<kestrune::TUnreadable>& files);

// After a second scan: new or re-stamped files whose names cannot stand as one line of the list.
QString UnlistableFilesText(const std::vector<std::string>& names);
// The first line of UnlistableFilesText: how many, and why.
QString UnlistableCountText(std::size_t count);

// The error box's message for an export that ended before copying anything.
QString ExportErrorText(kestrune::TExportError error);

// After an export: the lines that did not copy, each with its reason and, where the window has
// words for it, the errno behind it.
QString ExportFailuresText(const kestrune::TExportOutcome& outcome);

// After a pack of the patch into one archive: the lines left out of it (`packed` went in), each
// with its reason as the export words it.
QString PackFailuresText(const std::vector<kestrune::TExportFailure>& failures, std::size_t packed);

// A patch that could not be saved as the archive `path`, with the condition behind it; EEXIST is
// the patched folder `root` holding a file of the patch's manifest's name at its top.
QString PatchSaveFailedText(const QString& path, int error, const std::string& root);

// A patch not saved as the archive `path` since a file changed while it was packed: the failure
// among `failures` that says so names it.
QString PatchChangedText(const QString& path,
                         const std::vector<kestrune::TExportFailure>& failures);

// A name for the patch's archive whose ending names no archive format the pack writes.
QString UnknownPatchFormatText(const QString& path);

// A before snapshot that could not be saved to `path`, with the condition behind it.
QString SaveFailedText(const QString& path, int error);

// A snapshot file at `path` that could not be loaded: the line at fault and what is wrong there,
// or why the file could not be read.
QString LoadFailedText(const QString& path, const kestrune::TSnapshotLoadOutcome& outcome);

// `name` made fit for one line of a message: as the result list reads it (NameReading, parts
// that are not UTF-8 in Windows-1251), with line breaks shown as escapes ("\n", "\u2028").
QString DisplayName(const std::string& name);

// The heading of the files a patch removed (FindRemoved's names, an empty folder ending in "/"):
// how many, as "Удалено файлов: N." or, when empty folders are among them, "Удалено файлов и
// пустых папок: N.".
QString RemovedHeading(const std::vector<std::string>& removed);

// The list of removed files that could not be saved to `path`, with the condition behind it.
QString RemovedSaveFailedText(const QString& path, int error);
