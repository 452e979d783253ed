// The maintenance calls (maintenance_calls.h).
#include "QuillmereCore/maintenance_calls.h"

#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

using helperkit::HelperClientError;
using helperkit::ToolCheck;

namespace {

// Walks backwards so that trailing blank lines are skipped, and returns the line trimmed. Empty
// input, or lines of whitespace alone, give nullopt.
std::optional<std::string> lastNonBlankLine(const HelperLines& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string t = helperkit::trimmingWhitespaceAndNewlines(*it);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// The checker's final complaint first, then every line.
std::string complaintFirst(const HelperLines& lines) {
  // The final complaint appears twice on purpose: trimmed at the top, then untouched in its place.
  // "Checking", "  bad  " becomes "bad", "Checking", "  bad  " on three lines. With no non-blank
  // line there is no prefix and no leading newline.
  std::optional<std::string> last = lastNonBlankLine(lines);
  return last ? *last + "\n" + joinedLines(lines) : joinedLines(lines);
}

// Builds the outcome for a request turned down before a helper call. No tool ran, so the caller
// picks the exit code; repair and discard pass 8, matching the status the checker itself gives
// when it could not run.
OperationResult refusal(std::string summary, std::string output, int32_t exitCode, MDCode code) {
  OperationResult r(std::move(summary), exitCode, std::move(output), OperationStatus::failed);
  r.code = code;
  return r;
}

// Returns the rule that turns a helper error into an outcome for calls that change the volume.
// Cancelled and unavailable both count as interrupted rather than failed, because neither tells
// how far the tool got. The summaries are captured by copy, so the rule stays valid after this
// function's arguments are gone.
HelperErrorMap lostHelperRule(std::string cancelledSummary, std::string lostSummary) {
  return [cancelledSummary, lostSummary](const HelperClientError& e, const HelperLines& lines) {
    if (e.kind() == HelperClientError::Kind::cancelled) {
      OperationResult r(cancelledSummary, 0, "", OperationStatus::interrupted);
      r.cancelled = true;
      return r;
    }
    if (e.kind() == HelperClientError::Kind::unavailable) {
      // The error text goes first, then whatever lines arrived before contact was lost, so partial
      // progress stays visible.
      std::string output = e.what();
      if (!lines.empty()) output += "\n" + joinedLines(lines);
      return OperationResult(lostSummary, 78, output, OperationStatus::interrupted);
    }
    return OperationResult(e.what(), 78, joinedLines(lines), OperationStatus::failed);
  };
}

Task<OperationResult> runToolCall(std::string subject, std::function<ToolCheck(const HelperOutput&)> call,
                                  HelperErrorMap onError,
                                  std::function<OperationResult(const ToolCheck&, const HelperLines&)> map) {
  Task<OperationResult> task = runHelperOperation<ToolCheck>(std::move(subject), std::move(call), std::move(onError),
                                                             std::move(map));
  OperationResult r = co_await std::move(task);
  co_return r;
}

}  // namespace

OperationResult verifyResult(const ToolCheck& tool, const HelperLines& lines) {
  // This has to come first: the dereference of exitCode below relies on toolFailureResult having
  // returned a result for a run that left no exit status.
  if (std::optional<OperationResult> f = toolFailureResult(tool, "check", lines)) return *f;
  int32_t exit = *tool.exitCode;
  std::string text = joinedLines(lines);
  switch (exit) {
    case 0: return OperationResult("No problems found", 0, text, OperationStatus::success);
    case 4: return OperationResult("Problems found", 4, text, OperationStatus::warning);
    case 8:
      // Only a read-write mount gets the unmount advice here, whereas repairResult and
      // discardResult match the shorter "is mounted". A line that says merely "is mounted" falls
      // through to the general outcome, with the complaint put first.
      if (anyLineContains(lines, "is mounted read-write")) {
        return OperationResult("Unmount the volume first, then verify it.", 8, text, OperationStatus::failed);
      }
      return OperationResult("Could not check this volume", 8, complaintFirst(lines), OperationStatus::failed);
    default: return OperationResult("The check ended unexpectedly.", exit, text, OperationStatus::failed);
  }
}

// Maps a repair run to its outcome and, where the run says something about the volume's condition,
// to a new health. When healthUpdate stays unset, the result carries no new health: that is so for
// exit 8, for unexpected statuses and for a hibernated volume.
OperationResult repairResult(const ToolCheck& tool, const HelperLines& lines) {
  if (std::optional<OperationResult> f = toolFailureResult(tool, "repair", lines)) {
    // A repair ended by the time limit or by a signal gets the Verify hint. One flagged as stuck
    // does not, even if it also timed out.
    if (!tool.stuck && (tool.timedOut || tool.signal)) f->summary += " Run Verify to see its state.";
    f->healthUpdate = Health::repairIncomplete;
    return *f;
  }
  int32_t exit = *tool.exitCode;
  // Starts as the plain exit 8 failure; the branches below overwrite only the fields that differ.
  OperationResult r("Could not repair this volume", exit, joinedLines(lines), OperationStatus::failed);
  if (exit == 8) {
    // The mount test wins over the in-use test: output with both lines asks for the unmount.
    if (anyLineContains(lines, "is mounted")) {
      r.summary = "Unmount the volume first, then repair it.";
    } else if (anyLineContains(lines, "in use (")) {
      r.summary = "Another program is using this disk. Close it, then repair again.";
    } else {
      r.output = complaintFirst(lines);
    }
  } else if (exit == 4) {
    // The last argument makes the match ignore case, so "Volume is HIBERNATED" is found. This is
    // tested before the general exit 4 outcome, because here the status stays failed and the
    // health is left alone.
    if (anyLineContains(lines, "hibernat", true)) {
      r.summary = "Windows is hibernated on this volume. Shut Windows down fully, then repair it.";
    } else {
      r.summary = "Repair incomplete: some problems are left.";
      r.status = OperationStatus::warning;
      r.healthUpdate = Health::repairIncomplete;
    }
  } else if (exit == 0) {
    r.summary = "Repair completed";
    r.status = OperationStatus::success;
    r.healthUpdate = Health::repaired;
  } else {
    r.summary = "The repair ended unexpectedly.";
  }
  return r;
}

OperationResult discardResult(const ToolCheck& tool, const HelperLines& lines) {
  if (std::optional<OperationResult> f = toolFailureResult(tool, "hibernation discard", lines)) return *f;
  int32_t exit = *tool.exitCode;
  OperationResult r("Could not discard the hibernation", exit, joinedLines(lines), OperationStatus::failed);
  std::optional<std::string> last = lastNonBlankLine(lines);
  if (exit == 0) {
    r.status = OperationStatus::success;
    // Exit 0 covers two cases, told apart by the text alone: nothing to discard, and a hibernation
    // that was discarded.
    r.summary = anyLineContains(lines, "not hibernated", true)
                    ? "Windows is not hibernated on this volume. Nothing was changed."
                    : "Hibernation discarded. Windows will start fresh. You can mount the volume Read & Write now.";
  } else if (exit == 4) {
    r.status = OperationStatus::warning;
    std::string reason = last.value_or("");
    // The last line is already trimmed, so the marker can be tested at position 0. "** Fast
    // Startup is on  " loses the two stars and then the space after them, giving "Fast Startup is
    // on". A bare "**" leaves nothing, and the summary then has no reason attached.
    if (reason.rfind("**", 0) == 0) reason = helperkit::trimmingWhitespaceAndNewlines(reason.substr(2));
    r.summary = reason.empty() ? "The hibernation was not discarded." : "The hibernation was not discarded. " + reason;
  } else if (exit == 8) {
    if (anyLineContains(lines, "is mounted")) {
      r.summary = "Unmount the volume first, then discard the hibernation.";
    } else if (anyLineContains(lines, "in use (")) {
      r.summary = "Another program is using this disk. Close it, then try again.";
    } else if (last) {
      r.output = complaintFirst(lines);
    }
  } else {
    r.summary = "The hibernation discard ended unexpectedly.";
  }
  return r;
}

Task<OperationResult> MaintenanceCalls::verify(Volume volume) const {
  ToolCall call = verifyCall;
  // The closure owns copies of the call and the device name, so it needs neither this object nor
  // `volume` once it is built.
  std::function<ToolCheck(const HelperOutput&)> bound = [call, device = volume.device](const HelperOutput& out) {
    return call(device, out);
  };
  Task<OperationResult> task = runToolCall("check", std::move(bound), nullptr, verifyResult);
  OperationResult r = co_await std::move(task);
  co_return r;
}

Task<OperationResult> MaintenanceCalls::verifyOther(Volume volume) const {
  if (!volume.canVerifyReadOnly()) {
    co_return refusal("This volume cannot be checked here. Unmount FAT or exFAT volumes first.", "No command was executed.",
                      1, MDCode::V101);
  }
  auto call = verifyOtherCall;
  std::function<ToolCheck(const HelperOutput&)> bound = [call, device = volume.device, id = volume.id](const HelperOutput& out) {
    return call(device, id, out);
  };
  std::function<OperationResult(const ToolCheck&, const HelperLines&)> map = [](const ToolCheck& t, const HelperLines& lines) {
    // Unlike verifyResult, this reads each non-zero status as problems found: 1, 4 and 8 all give
    // the same warning, with the tool's own status kept in the result.
    if (std::optional<OperationResult> f = toolFailureResult(t, "check", lines)) return *f;
    if (*t.exitCode == 0) return OperationResult("No problems found", 0, joinedLines(lines), OperationStatus::success);
    return OperationResult("Problems found. Open Disk Utility to repair this volume.", *t.exitCode, joinedLines(lines),
                           OperationStatus::warning);
  };
  Task<OperationResult> task = runToolCall("check", std::move(bound), nullptr, std::move(map));
  OperationResult r = co_await std::move(task);
  // Set after the await rather than in `map`, so that outcomes which never reach the final return
  // of `map`, such as a tool failure, carry the flag too.
  if (r.status != OperationStatus::success) r.openDiskUtility = true;
  co_return r;
}

Task<OperationResult> MaintenanceCalls::repair(Volume volume) const {
  // Tests the caller's copy of the volume, which may be out of date. If the volume was mounted
  // since, repairResult still gives the same advice when the checker exits with 8 and an "is
  // mounted" line.
  if (volume.state == MountState::mounted) {
    co_return refusal("Unmount the volume first, then repair it.", "", 8, MDCode::V110);
  }
  ToolCall call = repairCall;
  std::function<ToolCheck(const HelperOutput&)> bound = [call, device = volume.device](const HelperOutput& out) {
    return call(device, out);
  };
  // Losing contact does not show that the tool stopped, so the summary warns that it may still be
  // running instead of calling the repair failed.
  Task<OperationResult> task = runToolCall(
      "repair", std::move(bound),
      lostHelperRule("Repair cancelled", "Lost contact with the helper. The repair may still be running; run Verify later."),
      repairResult);
  OperationResult r = co_await std::move(task);
  co_return r;
}

Task<OperationResult> MaintenanceCalls::discardHibernation(Volume volume) const {
  if (volume.state == MountState::mounted) {
    co_return refusal("Unmount the volume first, then discard the hibernation.", "", 8, MDCode::V110);
  }
  ToolCall call = discardHibernationCall;
  std::function<ToolCheck(const HelperOutput&)> bound = [call, device = volume.device](const HelperOutput& out) {
    return call(device, out);
  };
  // After a lost contact the outcome is unknown either way, so the text sends the user back to the
  // volume's own state.
  Task<OperationResult> task = runToolCall(
      "hibernation discard", std::move(bound),
      lostHelperRule("Discard cancelled",
                     "Lost contact with the helper. The hibernation may or may not have been discarded; open the volume again to see."),
      discardResult);
  OperationResult r = co_await std::move(task);
  co_return r;
}

}  // namespace qm::core
