// The helper operation runner and call bridge (helper_runner.h).
#include "QuillmereCore/helper_runner.h"

namespace qm::core {

using helperkit::HelperClientError;
using helperkit::HelperEvent;
using helperkit::ToolCheck;

namespace {

// Unknown texts give none, so they cannot overwrite a code already on a result.
std::optional<MDCode> knownCode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return helperkit::fromRawValue<MDCode>(*text);
}

OperationResult runnerFailure(std::string summary, std::string output, std::optional<MDCode> code) {
  OperationResult r(std::move(summary), 78, std::move(output), OperationStatus::failed);
  r.code = code;
  return r;
}

}  // namespace

bool anyLineContains(const HelperLines& lines, std::string_view text, bool ignoreCase) {
  for (const std::string& l : lines) {
    if (ignoreCase ? containsIgnoringCase(l, text) : l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string joinedLines(const HelperLines& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// The flags are tried from most to least specific. `started` is not looked at: a run that never
// started and has no exit status reads as "ended unexpectedly", while its code is H127 from
// toolCheckFailureCode. A non-zero exit gives none and is left to the caller.
std::optional<OperationResult> toolFailureResult(const ToolCheck& tool, const std::string& subject,
                                                 const HelperLines& output) {
  std::string summary;
  if (tool.stuck) {
    summary = "The " + subject + " is stuck and could not be stopped. Reconnecting the disk or restarting the Mac may be needed.";
  } else if (tool.timedOut) {
    summary = "The " + subject + " took too long and was stopped.";
  } else if (tool.signal || !tool.exitCode) {
    summary = "The " + subject + " ended unexpectedly.";
  } else {
    return std::nullopt;
  }
  OperationResult r(summary, tool.exitCode.value_or(78), joinedLines(output), OperationStatus::failed);
  r.code = toolCheckFailureCode(tool);
  return r;
}

// A code the mapping chose survives unless the tool record carries a known one. For example, M102
// set for a busy volume is kept on an erase that exited with 1; without it, E107 would be derived.
void applyCodeRule(OperationResult& result, const ToolCheck& tool, const std::string& subject,
                   const HelperLines& lines) {
  if (std::optional<MDCode> own = knownCode(tool.code)) {
    result.code = own;
  } else if (!result.code) {
    if (std::optional<MDCode> derived = maintenanceFailureCode(tool, subject, lines)) result.code = derived;
  }
}

void applyCodeRule(OperationResult& result, const HelperEvent& event, const std::string& subject,
                   const HelperLines& lines) {
  // The tool record goes first so that the event's own code, applied after it, has the last word.
  if (event.tool) applyCodeRule(result, *event.tool, subject, lines);
  if (std::optional<MDCode> own = knownCode(event.code)) result.code = own;
}

// Picks the result by error type. The AppHelperRejection handler must stand before the
// std::exception one, which would also match it and bypass onError.
OperationResult helperErrorResult(const std::exception_ptr& error, const std::string& subject,
                                  const HelperErrorMap& onError, const HelperLines& lines) {
  try {
    std::rethrow_exception(error);
  } catch (const AppHelperRejection& e) {
    // The refusal is handed on as a HelperClientError of kind rejected, so an error map deals with
    // one type only. That type has no code of its own here, so the code is put back from the
    // original error below.
    OperationResult r = onError ? onError(HelperClientError::rejected(e.reason()), lines)
                                : runnerFailure("The helper refused: " + e.reason(), joinedLines(lines), std::nullopt);
    if (e.code()) r.code = e.code();
    return r;
  } catch (const HelperClientError& e) {
    OperationResult r = [&] {
      if (onError) return onError(e, lines);
      if (e.kind() == HelperClientError::Kind::unavailable) {
        // The output is the error text here, not the collected lines as in the other default
        // results.
        return runnerFailure("The Marrowby Drive helper is not available.", e.what(), std::nullopt);
      }
      return runnerFailure(e.what(), joinedLines(lines), std::nullopt);
    }();
    // Overrides the map's code for each kind but rejected, for which appFailureCode gives none.
    if (std::optional<MDCode> c = appFailureCode(e)) r.code = c;
    return r;
  } catch (const std::exception& e) {
    // Errors outside the helper channel skip onError, which accepts only a HelperClientError.
    return runnerFailure("The " + subject + " ended unexpectedly.", joinedLines(lines), appFailureCode(e));
  }
}

// Separates "use the system tools instead" (none) from "the helper failed while working" (an
// exception). The errors thrown inside the try block pass through its own handlers: the refusal
// becomes none, while the bad response is rethrown.
BridgedAnswer bridgeHelperCall(const HelperEventCall& call, const helperkit::HelperRequest& request) {
  HelperLines lines;
  try {
    HelperEvent event = call(request, [&lines](const std::string& line) { lines.push_back(line); });
    // An event without an `ok` field counts as accepted; only an explicit false is a refusal.
    if (event.ok.value_or(true)) {
      if (!event.tool) throw HelperClientError::badResponse();
      return std::make_pair(std::move(event), std::move(lines));
    }
    throw HelperClientError::rejected(event.error.value_or("no reason given"));
  } catch (const HelperClientError& e) {
    if (e.kind() == HelperClientError::Kind::unavailable || e.kind() == HelperClientError::Kind::rejected) {
      return std::nullopt;
    }
    throw;
  } catch (const AppHelperRejection&) {
    return std::nullopt;
  }
}

// Both arguments are taken by value and copied into the body, since it runs on a detached thread
// and must not refer to the caller's objects.
async::Task<BridgedAnswer> runBridged(HelperEventCall call, helperkit::HelperRequest request) {
  std::function<BridgedAnswer()> body = [call, request] { return bridgeHelperCall(call, request); };
  OnThread<BridgedAnswer> work(std::move(body));
  BridgedAnswer answer = co_await work;
  co_return answer;
}

// Builds the three closures runHelperOperation needs around a call that returns nothing.
async::Task<OperationResult> unlockThroughHelper(std::function<void(const std::string&, const std::string&)> call,
                                                 std::string id, std::string name, std::string prompt,
                                                 std::optional<std::string> unavailable) {
  // The runner stores the call's value in an optional, which cannot hold void, so `true` stands
  // for "returned without throwing". A bool also selects the applyCodeRule template that does
  // nothing.
  std::function<bool(const HelperOutput&)> unlock = [call, id, prompt](const HelperOutput&) {
    call(id, prompt);
    return true;
  };
  std::function<OperationResult(const bool&, const HelperLines&)> map = [name](const bool&, const HelperLines&) {
    return OperationResult("\u201c" + name + "\u201d unlocked", 0, "", OperationStatus::success);
  };
  HelperErrorMap onError = [unavailable](const HelperClientError& e, const HelperLines&) {
    // Only the summary, status and flag are set here; helperErrorResult adds H102 afterwards.
    if (e.kind() == HelperClientError::Kind::cancelled) {
      OperationResult r("Unlock cancelled", 0, "", OperationStatus::interrupted);
      r.cancelled = true;
      return r;
    }
    // Without a replacement text, an unavailable helper falls through to the last line and shows
    // the error's own text as the summary.
    if (e.kind() == HelperClientError::Kind::unavailable && unavailable)
      return OperationResult(*unavailable, 78, e.what(), OperationStatus::failed);
    return OperationResult(e.what(), 78, e.what(), OperationStatus::failed);
  };
  OperationResult result = co_await runHelperOperation<bool>("unlock", unlock, onError, map);
  co_return result;
}

}  // namespace qm::core
