/*
 * Runs the apply, apply --undo and verify commands by calling ApplyPatch, UndoPatch and
 * VerifyPatch, and turns each outcome into messages and an exit status. Each command opens its
 * input, which is the patch file, standard input or the backup named by the operands, and fills a
 * request from the parsed arguments. It also passes a TApplyProgress callback that starts a new
 * progress label whenever the stage changes. The outcome's end value picks what is said: archive
 * or name faults, conflicts listed path by path, or an undo hint once part of the patch has been
 * placed. Verbose and dry-run lines go to standard output through PrintLine, and any failed write,
 * with the final fflush, turns the status into kFailed.
 */
#include "ApplyCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Fd.h"
#include "PatchApply.h"
#include "PatchUndo.h"
#include "SnapshotFile.h"

namespace kestrune::cli {

namespace {

// The progress line, in the apply's steps.
class TApplyProgress {
  public:
    explicit TApplyProgress(TContext& context) : context_(context) {}
    // Called for each progress report. A label is begun only on the first call or when the stage
    // changes, so repeated reports of one stage update the same line. The value from GoOn() goes
    // back to the caller of the progress callback.
    bool operator()(TApplyStage stage, const TExportProgress& progress) {
        // begun_ is needed because stage_ starts as Checking. Without it, a first report in the
        // Checking stage would never begin its label.
        if (!begun_ || stage != stage_) {
            begun_ = true;
            stage_ = stage;
            context_.progress.Begin(StageText(stage));
        }
        context_.progress.Export(progress);
        return GoOn();
    }

  private:
    static std::string StageText(TApplyStage stage) {
        switch (stage) {
            case TApplyStage::Checking:
                return Tr("checking");
            case TApplyStage::Staging:
                return Tr("staging");
            case TApplyStage::KeepingBackup:
                return Tr("keeping the backup");
            case TApplyStage::Placing:
                return Tr("placing");
            case TApplyStage::Syncing:
                return Tr("syncing");
        }
        // Reached only for a value outside the listed enumerators, which gets an empty label.
        return {};
    }

    TContext& context_;
    // Meaningful only once begun_ is set.
    TApplyStage stage_ = TApplyStage::Checking;
    bool begun_ = false;
};

// The first 12 characters of the formatted digest, followed by an ellipsis, for use in messages.
std::string ShortDigest(const TDigest& digest) {
    return FormatDigest(digest).substr(0, 12) + "…";
}

// What a state of the manifest describes, in words.
std::string StateText(const std::optional<TPatchState>& state) {
    // An empty state means the path is to hold nothing at all.
    if (!state) return Tr("nothing");
    if (S_ISDIR(state->mode)) return Tr("a folder");
    if (S_ISLNK(state->mode)) return Fill(Tr("a link to '%1'"), {Shown(state->linkTarget)});
    std::string text = Fill(Tr("a file of %1 bytes"), {std::to_string(state->size)});
    // A recorded digest is shown in preference to the write time. The time is shown only when
    // there is no digest.
    if (state->digest) {
        text += " (sha256 " + ShortDigest(*state->digest) + ")";
    } else if (state->lastWrite) {
        text += Fill(Tr(" written at %1"), {FormatFileTime(*state->lastWrite)});
    }
    return text;
}

// Describes what the check found on disk, in the same words StateText uses, so the expected and
// found parts of a conflict line read alike. File breaks out of the switch to share the size text
// below.
std::string FoundText(const TFound& found) {
    switch (found.kind) {
        case TFoundKind::Absent:
            return Tr("nothing");
        case TFoundKind::Folder:
            return Tr("a folder");
        case TFoundKind::Link:
            return Fill(Tr("a link to '%1'"), {Shown(found.linkTarget)});
        case TFoundKind::Other:
            return Tr("a device, FIFO or socket");
        case TFoundKind::Unreadable:
            return Fill(Tr("what cannot be read (%1)"), {ErrorText(found.error)});
        case TFoundKind::File:
            break;
    }
    std::string text = Fill(Tr("a file of %1 bytes"), {std::to_string(found.size)});
    if (found.digest) {
        text += " (sha256 " + ShortDigest(*found.digest) + ")";
    } else {
        // Unlike a manifest state, a found file always has a write time, so a file without a
        // digest shows its time.
        text += Fill(Tr(" written at %1"), {FormatFileTime(found.lastWrite)});
    }
    return text;
}

// For Add and Folder the expected earlier state is shown as nothing, whatever entry.before holds.
std::optional<TPatchState> BeforeOf(const TPatchEntry& entry) {
    return entry.action == TPatchAction::Add || entry.action == TPatchAction::Folder ? std::nullopt
                                                                                     : entry.before;
}

// For Remove the state the patch brings is nothing.
std::optional<TPatchState> AfterOf(const TPatchEntry& entry) {
    return entry.action == TPatchAction::Remove ? std::nullopt : entry.after;
}

// Each path in neither state: what it should hold and what it holds.
void ReportConflicts(TContext& context, const TPatchManifest& manifest, const TPatchCheck& check) {
    // Conflicts() yields indexes that serve both manifest.entries and check.paths, so those two
    // are parallel.
    for (const std::size_t i : check.Conflicts()) {
        const TPatchEntry& entry = manifest.entries[i];
        context.Say(Shown(entry.name),
                    Fill(Tr("expected %1 (before the patch) or %2 (the patch's), found %3"),
                         {StateText(BeforeOf(entry)), StateText(AfterOf(entry)),
                          FoundText(check.paths[i].found)}));
    }
}

// Only some kinds use `name`. For Unreadable, fault.detail is the reader's text, and for
// BadManifest it is the line it names.
std::string ArchiveFaultText(const TArchiveFault& fault) {
    const std::string name = Shown(fault.name);
    switch (fault.kind) {
        case TArchiveFaultKind::Unreadable:
            return Fill(Tr("cannot be read as an archive: %1"), {fault.detail});
        case TArchiveFaultKind::NoManifest:
            return Tr("is no patch: its first entry is not the manifest .kestrune-patch");
        case TArchiveFaultKind::BadManifest:
            return Fill(Tr("holds a bad manifest: line %1"), {fault.detail});
        case TArchiveFaultKind::SecondManifest:
            return Tr("refused: it holds a second manifest");
        case TArchiveFaultKind::HardLink:
            return Fill(Tr("refused: '%1' is a hard link"), {name});
        case TArchiveFaultKind::Special:
            return Fill(Tr("refused: '%1' is a device, FIFO or socket"), {name});
        case TArchiveFaultKind::NotInManifest:
            return Fill(Tr("refused: '%1' is not in its manifest"), {name});
        case TArchiveFaultKind::WrongType:
            return Fill(Tr("refused: '%1' is not what its manifest says it is"), {name});
        case TArchiveFaultKind::Twice:
            return Fill(Tr("refused: '%1' comes twice"), {name});
        case TArchiveFaultKind::SizeDiffers:
            return Fill(Tr("refused: '%1' does not hold the size its manifest gives"), {name});
        case TArchiveFaultKind::DigestDiffers:
            return Fill(Tr("refused: the bytes of '%1' do not have its manifest's digest"), {name});
        case TArchiveFaultKind::LinkDiffers:
            return Fill(Tr("refused: the link '%1' does not point where its manifest says"),
                        {name});
        case TArchiveFaultKind::Missing:
            return Fill(Tr("refused: '%1' of its manifest is missing from it"), {name});
    }
    return {};
}

std::string NameFaultText(const TNameFault& fault, const TPatchManifest& manifest) {
    // fault.entry indexes manifest.entries. fault.other is the second path, used by the kinds that
    // name two paths.
    const std::string name = Shown(manifest.entries[fault.entry].name);
    const std::string other = Shown(fault.other);
    switch (fault.kind) {
        case TNameFaultKind::NotBelow:
            return Fill(Tr("refused: '%1' would not lie below the folder"), {name});
        case TNameFaultKind::Reserved:
            return Fill(Tr("refused: '%1' is a name the apply keeps for itself"), {name});
        case TNameFaultKind::Twice:
            return Fill(Tr("refused: '%1' comes twice in its manifest"), {name});
        case TNameFaultKind::BelowPatchLink:
            return Fill(Tr("refused: '%1' lies below '%2', which the patch makes a link or a file"),
                        {name, other});
        case TNameFaultKind::CaseClash:
            return Fill(Tr("refused: '%1' and '%2' are one name on this file system, which ignores "
                           "case"),
                        {name, other});
        case TNameFaultKind::BelowFolderLink:
            return Fill(Tr("refused: '%1' lies below the symbolic link '%2' of the folder"),
                        {name, other});
    }
    return {};
}

// The patch: a file, or standard input for "-".
TResult<TFd> OpenPatch(const std::string& name) {
    // The patch operand "-" reads standard input.
    if (name == "-") {
        // The descriptor is duplicated, with close-on-exec like the open below, so the TFd holds a
        // descriptor of its own rather than descriptor 0.
        TFd in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
        if (!in.Valid()) return Errno(errno);
        return in;
    }
    TFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return Errno(errno);
    return file;
}

// The patch as named in messages.
std::string PatchName(const std::string& operand) {
    return operand == "-" ? std::string(Tr("standard input")) : operand;
}

// Writes `text` and a line end on standard output; false once a write failed.
bool PrintLine(TContext& context, std::string_view text) {
    // The progress line is cleared first, so the printed line does not land on it.
    context.progress.Clear();
    std::string line(text);
    line.push_back('\n');
    // True only when every byte was handed to stdout. Errors that appear only when the buffer is
    // flushed are caught by the callers' final fflush.
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
}

// Shown whenever part of the patch may already be in place, naming the backup and root as the undo
// command needs them.
std::string UndoHint(const std::string& backup, const std::string& root) {
    return Fill(
        Tr("run the same apply again to finish it, or undo it with '%1 apply --undo %2 %3'"),
        {ProgramName(), Shown(backup), Shown(root)});
}

// The action an apply takes on entry `i`, as --dry-run prints it.
std::string_view PlannedAction(const TPatchEntry& entry, const TPathCheck& path) {
    // A path that already holds the patch's state is left alone and printed as "already", whatever
    // its action.
    if (path.after) return "already";
    switch (entry.action) {
        case TPatchAction::Add:
            return "add";
        case TPatchAction::Replace:
            return "replace";
        case TPatchAction::Remove:
            return "remove";
        case TPatchAction::Folder:
            return "folder";
    }
    return {};
}

int Undo(TContext& context) {
    // ParseArguments lets apply through only with exactly two operands, so both indexes exist.
    // With --undo, the first is the backup rather than a patch.
    const std::string& backup = context.args.operands[0];
    const std::string& root = context.args.operands[1];
    TUndoRequest request;
    request.backup = backup;
    request.root = root;
    request.dryRun = context.args.dryRun;
    // PrintLine is called before the && so that every later line is still attempted after one
    // write fails. `printed` then stays false.
    bool printed = true;
    if (context.args.verbose) {
        // The lambda captures by reference and is set only with --verbose, so each undone entry is
        // named on standard output.
        request.done = [&](const TPatchEntry& entry) {
            printed = PrintLine(context, entry.name) && printed;
        };
    }
    TApplyProgress progress(context);
    const TUndoOutcome outcome = UndoPatch(
        request, [&](TApplyStage stage, const TExportProgress& p) { return progress(stage, p); });
    // An interrupt overrides any outcome, and the value of Interrupted() is returned as the
    // status.
    if (Interrupted()) return Interrupted();
    switch (outcome.end) {
        case TUndoEnd::NotABackup:
            context.Say(backup, Tr("holds no whole undo record of an apply"));
            return kFailed;
        case TUndoEnd::NothingApplied:
            context.Say(root,
                        Tr("the stopped apply had changed nothing; its work folder is removed"));
            return kDone;
        case TUndoEnd::Failed:
            context.Say(Shown(outcome.errorWhere), ErrorText(outcome.error));
            // outcome.changed tells whether part of the undo was already done, in which case
            // running it again is advised.
            if (outcome.changed) context.Say(root, Tr("the undo stopped part way: run it again"));
            return kFailed;
        case TUndoEnd::Stopped:
            return StoppedStatus();
        case TUndoEnd::DryRun:
            // kept[i] is parallel to the manifest entries. Same entries are skipped, a New one
            // prints as "remove NAME" and any other as "restore NAME".
            for (std::size_t i = 0; i < outcome.manifest.entries.size(); ++i) {
                const TKept kept = outcome.kept[i];
                if (kept == TKept::Same) continue;
                printed =
                    PrintLine(context, std::string(kept == TKept::New ? "remove " : "restore ") +
                                           outcome.manifest.entries[i].name) &&
                    printed;
            }
            break;
        case TUndoEnd::Done:
            break;
    }
    // Cleared before the per-path messages, for the dry run and Done alike.
    context.progress.Clear();
    // EEXIST and ENOTEMPTY get explanations of their own, and any other error its errno text.
    for (const TApplyFailure& left : outcome.left) {
        const std::string& name = outcome.manifest.entries[left.entry].name;
        context.Say(Shown(name),
                    left.error == EEXIST
                        ? Tr("left as it is: it no longer holds what the patch put there")
                    : left.error == ENOTEMPTY
                        ? Tr("left as it is: the folder holds files the patch did not bring")
                        : ErrorText(left.error));
    }
    if (std::fflush(stdout) != 0 || !printed) {
        // EIO is reported when errno is zero, since a short write or flush need not have set it.
        context.Say(Tr("standard output"), ErrorText(errno != 0 ? errno : EIO));
        return kFailed;
    }
    // Paths left untouched give kLeftOut rather than kDone.
    return outcome.left.empty() ? kDone : kLeftOut;
}

}  // namespace

int Apply(TContext& context) {
    // --undo takes a separate path with its own operands.
    if (context.args.undo) return Undo(context);
    const std::string& patchOperand = context.args.operands[0];
    const std::string& root = context.args.operands[1];
    const std::string patchName = PatchName(patchOperand);
    TResult<TFd> patch = OpenPatch(patchOperand);
    if (!patch) {
        context.Say(patchName, ErrorText(patch.error().error));
        return kFailed;
    }
    TApplyRequest request;
    request.root = root;
    // An empty string when --backup was not given.
    request.backup = context.args.backup.value_or(std::string());
    request.force = context.args.force;
    request.dryRun = context.args.dryRun;
    bool printed = true;
    if (context.args.verbose) {
        request.done = [&](const TPatchEntry& entry) {
            printed = PrintLine(context, entry.name) && printed;
        };
    }
    TApplyProgress progress(context);
    const TApplyOutcome outcome =
        ApplyPatch(patch->Get(), request,
                   [&](TApplyStage stage, const TExportProgress& p) { return progress(stage, p); });
    const TPatchManifest& manifest = outcome.manifest;
    // Checked before the switch, so an interrupt wins over any other end. The hint is added only
    // when this run placed part of the patch.
    if (outcome.end == TApplyEnd::Stopped || Interrupted()) {
        if (outcome.placed) context.Say(root, UndoHint(outcome.backup, root));
        return StoppedStatus();
    }
    switch (outcome.end) {
        case TApplyEnd::Refused:
            // The archive fault takes precedence over a name fault. With neither, only the line
            // about the root is said.
            if (outcome.archiveFault) {
                context.Say(patchName, ArchiveFaultText(*outcome.archiveFault));
            } else if (outcome.check.fault) {
                context.Say(patchName, NameFaultText(*outcome.check.fault, manifest));
            }
            context.Say(
                root, outcome.placed ? UndoHint(outcome.backup, root) : Tr("nothing was changed"));
            return kFailed;
        case TApplyEnd::OtherPending:
            // outcome.backup here names the backup of the other, stopped apply, so the hint undoes
            // that one.
            context.Say(root, Fill(Tr("holds a stopped apply of another patch: run that apply "
                                      "again, or undo it with '%1 apply --undo %2 %3'"),
                                   {ProgramName(), Shown(outcome.backup), Shown(root)}));
            return kFailed;
        case TApplyEnd::Conflicts:
            ReportConflicts(context, manifest, outcome.check);
            context.Say(root, Fill(Tr("paths that hold neither what the patch was cut from nor "
                                      "what it brings: %1; nothing was changed (--force applies "
                                      "the patch anyway)"),
                                   {std::to_string(outcome.check.Conflicts().size())}));
            // By this run: a stopped one may have placed part of the patch already.
            if (outcome.placed) context.Say(root, UndoHint(outcome.backup, root));
            return kFailed;
        case TApplyEnd::Failed:
            context.Say(Shown(outcome.errorWhere), ErrorText(outcome.error));
            context.Say(
                root, outcome.placed ? UndoHint(outcome.backup, root) : Tr("nothing was changed"));
            return kFailed;
        case TApplyEnd::AlreadyApplied:
            context.progress.Clear();
            context.Say(root, Tr("holds the patch already; nothing to do"));
            return kDone;
        case TApplyEnd::DryRun:
            // One line per entry, action then name, for example "replace docs/a.txt", or "already
            // docs/a.txt" for a path that holds the patch's state.
            for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
                printed = PrintLine(context, std::string(PlannedAction(manifest.entries[i],
                                                                       outcome.check.paths[i])) +
                                                 " " + manifest.entries[i].name) &&
                          printed;
            }
            break;
        // Done and any other end fall through to the common reporting below.
        default:
            break;
    }
    context.progress.Clear();
    // Paths that held neither state and were applied under --force, each with what it held.
    for (const std::size_t i : outcome.overridden)
        context.Say(Shown(manifest.entries[i].name),
                    Fill(Tr("overridden with --force: it held %1"),
                         {FoundText(outcome.check.paths[i].found)}));
    // ENOTEMPTY means a folder the patch removes still holds other files.
    for (const TApplyFailure& failure : outcome.failures)
        context.Say(Shown(manifest.entries[failure.entry].name),
                    failure.error == ENOTEMPTY
                        ? Tr("not removed: the folder holds files the patch does not remove")
                        : ErrorText(failure.error));
    if (outcome.end == TApplyEnd::Done) {
        // outcome.resumed marks a run that finished an earlier stopped apply.
        if (outcome.resumed) context.Say(root, Tr("the apply that was stopped is finished"));
        context.Say(root, Fill(Tr("patched; what the patch replaced or removed is kept in %1"),
                               {Shown(outcome.backup)}));
    }
    if (std::fflush(stdout) != 0 || !printed) {
        context.Say(Tr("standard output"), ErrorText(errno != 0 ? errno : EIO));
        return kFailed;
    }
    // Any failed path gives kLeftOut.
    return outcome.failures.empty() ? kDone : kLeftOut;
}

int Verify(TContext& context) {
    const std::string& patchOperand = context.args.operands[0];
    const std::string& root = context.args.operands[1];
    const std::string patchName = PatchName(patchOperand);
    TResult<TFd> patch = OpenPatch(patchOperand);
    if (!patch) {
        context.Say(patchName, ErrorText(patch.error().error));
        return kFailed;
    }
    TApplyProgress progress(context);
    // Verify builds no request: only the patch, the root and the progress callback are passed.
    const TApplyOutcome outcome = VerifyPatch(
        patch->Get(), root,
        [&](TApplyStage stage, const TExportProgress& p) { return progress(stage, p); });
    if (outcome.end == TApplyEnd::Stopped || Interrupted()) return StoppedStatus();
    if (outcome.end == TApplyEnd::Failed) {
        context.Say(root, ErrorText(outcome.error));
        return kFailed;
    }
    if (outcome.end == TApplyEnd::Refused) {
        // An archive fault takes precedence, and otherwise the name fault of the check is
        // reported.
        context.Say(patchName, outcome.archiveFault
                                   ? ArchiveFaultText(*outcome.archiveFault)
                                   : NameFaultText(*outcome.check.fault, outcome.manifest));
        return kFailed;
    }
    context.progress.Clear();
    const TPatchCheck& check = outcome.check;
    bool printed = true;
    if (context.args.verbose) {
        for (std::size_t i = 0; i < check.paths.size(); ++i) {
            const TPathCheck& path = check.paths[i];
            // A path holding the patch's state counts as "patched" even if it also matches the
            // earlier state.
            const char* state = path.after ? "patched " : path.before ? "before " : "neither ";
            printed = PrintLine(context, state + outcome.manifest.entries[i].name) && printed;
        }
    }
    if (std::fflush(stdout) != 0 || !printed) {
        context.Say(Tr("standard output"), ErrorText(errno != 0 ? errno : EIO));
        return kFailed;
    }
    // Matches the help's exit codes: patched is 0, the state before the patch is 1, and a mix is
    // 2.
    if (check.Applied()) return kDone;
    if (check.Pristine()) return kLeftOut;
    // Neither: the paths that hold neither state, or, where each holds one, those the patch
    // has not reached.
    ReportConflicts(context, outcome.manifest, check);
    // With no conflicts every path holds one of the two states, so the mix is shown by naming each
    // path the patch has not reached.
    if (check.Conflicts().empty()) {
        for (std::size_t i = 0; i < check.paths.size(); ++i) {
            if (!check.paths[i].after)
                context.Say(Shown(outcome.manifest.entries[i].name),
                            Tr("not patched: it holds the state before the patch"));
        }
    }
    context.Say(root, Tr("holds neither the patch nor the state before it"));
    return kFailed;
}

}  // namespace kestrune::cli
