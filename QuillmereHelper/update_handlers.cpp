/*
 * Answers the install and rehearse requests and runs the finisher when the daemon starts. Both
 * requests pass their gates in the same order: lab channel, app bundle, updating flag. A refusal
 * at the first two is a failure event, while a busy helper or a stopped freeze is a successful
 * result whose report carries the stop. The install hands the freezer to UpdateInstaller as a
 * closure, and the journal on disk is what the next process's UpdateFinisher continues from.
 */
#include "QuillmereHelper/update_handlers.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "QuillmereHelper/update_installer.h"
#include "QuillmereHelperKit/update_journal.h"

namespace qm::helper {

using helperkit::HelperEvent;
using helperkit::MDCode;
using helperkit::UpdateFreezeReport;
using helperkit::UpdateJournal;

namespace {

// A channel that cannot be read counts as not the test channel, so the lab tools stay closed on a
// read error.
bool onTestChannel(const UpdateHandlers& h) {
  try {
    return h.channel() == helperkit::ReleaseChannel::test;
  } catch (const std::exception&) {
    return false;
  }
}

// The event's ok says only that the request was answered; whether the freeze worked stands in the
// report's own ok and stop.
HelperEvent reportAnswer(UpdateFreezeReport report) {
  HelperEvent e{.kind = HelperEvent::Kind::result, .ok = true};
  e.updateReport = std::move(report);
  return e;
}

HelperEvent busyAnswer() {
  UpdateFreezeReport r;
  r.ok = false;
  r.stop = helperkit::UpdateStop::helperBusy();
  return reportAnswer(std::move(r));
}

// Without an installed app there is nothing to install or rehearse for.
HelperEvent notInBundle() { return HelperEvent::failure(MDCode::H135, "the helper does not run from an app bundle"); }

std::string timingsText(const helperkit::UpdateTimings& timings) {
  std::vector<std::pair<std::string, double>> sorted(timings.begin(), timings.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [name, seconds] : sorted) {
    char number[64];
    std::snprintf(number, sizeof number, "%.2f", seconds);
    if (!out.empty()) out += ' ';
    out += name + "=" + number;
  }
  return out;
}

}  // namespace

HelperEvent updateInstallAnswer(const helperkit::HelperRequest& request, const UpdateHandlers& h) {
  const bool labFailFinish = request.labFailFinish.value_or(false);
  if (labFailFinish && !onTestChannel(h)) {
    return HelperEvent::failure(MDCode::H135, "the forced rollback is a lab tool of the test channel only");
  }
  if (request.labHold) {
    if (!isLabHoldPoint(*request.labHold)) {
      return HelperEvent::failure(MDCode::H135, "unknown lab hold point: " + *request.labHold);
    }
    if (!onTestChannel(h)) return HelperEvent::failure(MDCode::H135, "the lab hold is a lab tool of the test channel only");
  }
  UpdateInstaller installer;
  installer.system = h.system();
  if (installer.system.installedApp.empty()) return notInBundle();
  // Last gate before any work: from here on a stopped install must clear the flag again, while the
  // refusals above never touched it.
  if (!h.beginUpdating()) return busyAnswer();

  UpdateFreezer freezer = h.freezer();
  // Holds its own copy of the system, because the freezer is copied into the freeze closure below
  // together with this callback.
  freezer.onDown = [system = installer.system](const UpdateFreezer::Volumes& volumes) {
    recordFrozenVolumes(volumes, system);
  };
  installer.freeze = [freezer] { return freezer.freeze(); };
  installer.runningBuild = h.runningBuild;
  installer.labFailFinish = labFailFinish;
  installer.labHold = request.labHold;
  std::optional<UpdateFreezeReport> stopped = installer.install();
  if (stopped) {
    h.endUpdating();
    const std::string message = stopped->stop ? stopped->stop->message : std::string();
    if (installer.system.log) installer.system.log("updateInstall: stopped: " + message);
    return reportAnswer(std::move(*stopped));
  }
  // The flag stays set: the process ends once the answer is out.
  UpdateFreezeReport done;
  done.ok = true;
  HelperEvent e = reportAnswer(std::move(done));
  e.installed = "swapped";
  return e;
}

HelperEvent updateRehearseAnswer(const UpdateHandlers& h) {
  if (!onTestChannel(h)) return HelperEvent::failure(MDCode::H135, "the rehearsal is a lab tool of the test channel only");
  const UpdateSystem system = h.system();
  if (system.installedApp.empty()) return notInBundle();
  if (!h.beginUpdating()) return busyAnswer();
  // With no readable journal this is a default one, and that default is then written at the end.
  const UpdateJournal saved = UpdateJournal::read(system.journalPath).value_or(UpdateJournal{});
  UpdateFreezer freezer = h.freezer();
  freezer.onDown = [&system, &saved](const UpdateFreezer::Volumes& volumes) {
    UpdateJournal j = saved;
    j.phase = UpdateJournal::Phase::freezing;
    j.volumes = volumes;
    system.writeJournal(j);
  };
  UpdateFreezeReport report = freezer.rehearse();
  // Put back before the flag is cleared, so a request let in afterwards does not find the freezing
  // phase.
  system.writeJournal(saved);
  if (system.log) {
    system.log(std::string("updateRehearse: ok ") + (report.ok ? "true" : "false") + " " +
               (report.stop ? report.stop->message : std::string()) + " timings " + timingsText(report.timings));
  }
  h.endUpdating();
  return reportAnswer(std::move(report));
}

bool finishUpdateAtStart(const UpdateHandlers& h) {
  UpdateFinisher finisher;
  finisher.system = h.system();
  if (finisher.system.installedApp.empty()) return false;  // nothing this helper could have installed
  finisher.labChannel = onTestChannel(h);
  h.beginUpdating();
  const bool end = finisher.finish();
  // The flag is kept when the process is about to end, so no request starts in between.
  if (!end) h.endUpdating();
  return end;
}

}  // namespace qm::helper
