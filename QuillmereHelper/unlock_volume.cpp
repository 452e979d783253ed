/*
 * Serves a request to unlock an encrypted external APFS volume by driving two command-line tools.
 * unlockVolumeRequest checks the UUID and the authorization, claims the UUID on the server, reads
 * the volume's property list from diskutil and refuses what does not qualify. A volume reported as
 * locked goes on to unlockWithSystemKeychain, which looks up the passphrase and feeds it to
 * diskutil. Its outcome comes back as a ToolCheck, whose code and exit status the request turns
 * into an event. Each return after a successful claim goes through finish, which gives the claim
 * back.
 */
#include "QuillmereHelper/unlock_volume.h"

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/secret_text.h"
#include "QuillmereHelperKit/uuid.h"

namespace qm::helper {

using helperkit::HelperEvent;
using helperkit::MDCode;
using helperkit::PropertyList;
using helperkit::ToolCheck;

namespace {

constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";

bool isTrue(const PropertyList& p, const char* key) {
  const PropertyList* v = p.find(key);
  const bool* b = v ? std::get_if<bool>(&v->value) : nullptr;
  return b && *b;
}

// Not the negation of isTrue: a missing or non-boolean key makes both return false, so a volume
// without an "Internal" entry does not count as external on that ground.
bool isFalse(const PropertyList& p, const char* key) {
  const PropertyList* v = p.find(key);
  const bool* b = v ? std::get_if<bool>(&v->value) : nullptr;
  return b && !*b;
}

}  // namespace

ToolCheck unlockWithSystemKeychain(const HelperConfiguration& config, const ToolRunner& runner, const HelperLog& log,
                                   const std::string& uuid) {
  auto lines = std::make_shared<LineCollector>();
  ToolCheck lookup = runner.runCollectingLines(
      config.erase.security, {"find-generic-password", "-s", uuid, "-a", uuid, "-w", kSystemKeychain}, std::nullopt,
      10, lines);
  std::vector<std::string> items = lines->items();
  // An exit status of 0 with an empty first line counts as no passphrase, so the unlock tool is
  // not run with empty input.
  if (lookup.exitCode == 0 && !items.empty() && !items[0].empty()) {
    helperkit::SecretText passphrase(items[0]);
    std::vector<std::string> args = config.diskutil.arguments;
    args.insert(args.end(), {"apfs", "unlockVolume", uuid, "-stdinpassphrase"});
    ToolCheck unlocked = runner.runQuietly(config.diskutil.path, args, passphrase.reveal(), 120);
    // The unlock tool's first line never leaves the helper, but it is dropped
    // too: a tool may echo what it read.
    unlocked.firstLine.reset();
    if (!unlocked.exitCode || *unlocked.exitCode != 0) unlocked.code = "MD-M124";
    return unlocked;
  }
  log.write("sleep: " + uuid + ": no passphrase in the System keychain");
  // The look-up's output can hold the password, so its first line is dropped from the returned
  // outcome as well.
  lookup.firstLine.reset();
  // Set even when the look-up exited 0 with an empty password, so a caller must test code before
  // exitCode.
  lookup.code = "MD-M125";
  return lookup;
}

HelperEvent unlockVolumeRequest(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                                const helperkit::HelperRequest& request, uid_t peer) {
  const HelperConfiguration& config = server.configuration();
  if (!request.volumeUUID || !helperkit::UUID::parse(*request.volumeUUID))
    return HelperEvent::failure(MDCode::M123, "not a volume UUID");
  const std::string uuid = *request.volumeUUID;
  if (!config.authorize || !config.authorize(request.authorization, peer, true))
    return HelperEvent::failure(MDCode::H101, "not authorized");
  {
    // The lock covers just the claim and is released before the tools run; the claim itself keeps
    // the volume reserved meanwhile.
    std::lock_guard<std::mutex> g(server.lock());
    if (auto code = server.claimDevicesLocked({uuid}))
      return HelperEvent::failure(*code, "this volume is busy with another action, or the helper is updating");
  }
  auto finish = [&](HelperEvent e) {
    server.releaseDevices({uuid}, nullptr, false);
    return e;
  };
  std::optional<PropertyList> info;
  {
    auto lines = std::make_shared<LineCollector>();
    std::vector<std::string> args = config.diskutil.arguments;
    args.insert(args.end(), {"info", "-plist", uuid});
    ToolCheck t = runner.runCollectingLines(config.diskutil.path, args, std::nullopt, 30, lines);
    std::string text;
    for (const auto& l : lines->items()) text += l + "\n";
    if (t.exitCode == 0) info = PropertyList::parse(text);
    if (info && !info->dictionary()) info.reset();
  }
  if (!info) return finish(HelperEvent::failure(MDCode::M123, "no such volume"));
  // One of the three is enough: a volume with Internal true and RemovableMedia true still
  // qualifies.
  bool external = isFalse(*info, "Internal") || isTrue(*info, "Removable") || isTrue(*info, "RemovableMedia");
  bool apfs = info->text("FilesystemType") == "apfs" || info->find("APFSContainerReference");
  bool encrypted = isTrue(*info, "FileVault") || isTrue(*info, "Encryption");
  if (!external) return finish(HelperEvent::failure(MDCode::M106, "not on an external or removable disk"));
  if (!apfs || !encrypted) return finish(HelperEvent::failure(MDCode::M124, "not an encrypted APFS volume"));
  if (isTrue(*info, "Locked")) {
    const std::string text = "could not unlock the volume: no passphrase in the System keychain, or a wrong one";
    ToolCheck outcome = unlockWithSystemKeychain(config, runner, log, uuid);
    // Tested before the exit status because MD-M125 can come with exit status 0. A code that
    // fromRawValue does not know falls through to the exit status below.
    if (outcome.code) {
      auto code = helperkit::fromRawValue<MDCode>(*outcome.code);
      if (code) return finish(HelperEvent::failure(*code, text));
    }
    bool done = outcome.exitCode == 0;
    log.write("unlock " + uuid + ": " + (done ? "done" : "FAILED"));
    if (!done) return finish(HelperEvent::failure(MDCode::M124, text));
  }
  // Reached after a fresh unlock and also for a volume that was not locked to begin with; both
  // leave the sleep coordinator's locked list.
  if (config.sleep) config.sleep->forgetLocked(uuid);
  return finish(HelperEvent{.kind = HelperEvent::Kind::result, .ok = true});
}

}  // namespace qm::helper
