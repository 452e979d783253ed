/*
 * Turns a request into one line of compact JSON and back. encode() and description() start from
 * toJSON(), while decode() parses the line and hands the object to fromJSON(). Each of the three
 * has a temporary Json tree that can hold the authorization form, and overwrites that string
 * before the tree is freed. A new field needs a line in both toJSON() and fromJSON(), under the
 * same key.
 */
#include "QuillmereHelperKit/helper_request.h"

namespace qm::helperkit {

namespace {

// Works on the string inside the tree by reference, because wiping a copy would leave the original
// in memory. The type check is needed since decode() also calls this after a failed fromJSON(),
// when the value may be a number such as 42 and get_ref would throw.
void wipeAuthorization(Json& object) {
  auto it = object.find("authorization");
  if (it != object.end() && it->is_string()) wipe(it->get_ref<std::string&>());
}

}  // namespace

// The order of these calls does not reach the wire: the object sorts its keys, so "action" is
// written before "version".
Json HelperRequest::toJSON() const {
  Json j = Json::object();
  putField(j, "version", version);
  putField(j, "action", action);
  putField(j, "authorization", authorization);
  putField(j, "device", device);
  putField(j, "engine", engine);
  putField(j, "readOnly", readOnly);
  putField(j, "noReplay", noReplay);
  putField(j, "externalVolume", externalVolume);
  putField(j, "imageDisk", imageDisk);
  putField(j, "wholeDisk", wholeDisk);
  putField(j, "stopIndexing", stopIndexing);
  putField(j, "mountPolicy", mountPolicy);
  putField(j, "enabled", enabled);
  putField(j, "volumeUUID", volumeUUID);
  putField(j, "volumeName", volumeName);
  putField(j, "eraseFormat", eraseFormat);
  putField(j, "partitionScheme", partitionScheme);
  putField(j, "diskSize", diskSize);
  putField(j, "mediaName", mediaName);
  putField(j, "addonPath", addonPath);
  putField(j, "driverUUID", driverUUID);
  putField(j, "labFailFinish", labFailFinish);
  putField(j, "labHold", labHold);
  putField(j, "updateArchivePath", updateArchivePath);
  putField(j, "updateManifestPath", updateManifestPath);
  putField(j, "updateOffer", updateOffer);
  return j;
}

// Fields are read in this order, so a line with several bad fields is reported under the first one
// read here. Only the form of a value is checked: a version of -7 decodes, and whether the version
// suits the action is a separate question for HelperProtocol::accepts.
HelperRequest HelperRequest::fromJSON(const Json& value) {
  ObjectReader r(value);
  HelperRequest q;
  q.version = r.required<int64_t>("version");
  q.action = r.required<HelperAction>("action");
  q.authorization = r.optional<SecretText>("authorization");
  q.device = r.optional<std::string>("device");
  q.engine = r.optional<std::string>("engine");
  q.readOnly = r.optional<bool>("readOnly");
  q.noReplay = r.optional<bool>("noReplay");
  q.externalVolume = r.optional<bool>("externalVolume");
  q.imageDisk = r.optional<bool>("imageDisk");
  q.wholeDisk = r.optional<bool>("wholeDisk");
  q.stopIndexing = r.optional<bool>("stopIndexing");
  q.mountPolicy = r.optional<MountPolicy>("mountPolicy");
  q.enabled = r.optional<bool>("enabled");
  q.volumeUUID = r.optional<std::string>("volumeUUID");
  q.volumeName = r.optional<std::string>("volumeName");
  q.eraseFormat = r.optional<EraseFormat>("eraseFormat");
  q.partitionScheme = r.optional<PartitionScheme>("partitionScheme");
  q.diskSize = r.optional<uint64_t>("diskSize");
  q.mediaName = r.optional<std::string>("mediaName");
  q.addonPath = r.optional<std::string>("addonPath");
  q.driverUUID = r.optional<std::string>("driverUUID");
  q.labFailFinish = r.optional<bool>("labFailFinish");
  q.labHold = r.optional<std::string>("labHold");
  q.updateArchivePath = r.optional<std::string>("updateArchivePath");
  q.updateManifestPath = r.optional<std::string>("updateManifestPath");
  q.updateOffer = r.optional<UpdateOffer>("updateOffer");
  return q;
}

std::string HelperRequest::encode() const {
  Json j = toJSON();
  // The text has to be made before the wipe, which alters the tree it is made from.
  std::string line = compactText(j);
  wipeAuthorization(j);
  return line;
}

HelperRequest HelperRequest::decode(std::string_view line) {
  // Stays outside the try block: when parsing throws, there is no tree here to wipe.
  Json j = parseObject(line);
  try {
    HelperRequest q = fromJSON(j);
    // q holds its own copy of the form by now, so wiping the tree leaves the result intact.
    wipeAuthorization(j);
    return q;
  } catch (...) {
    // A field read after the authorization can fail too, so this path wipes as well and then
    // passes the same error on.
    wipeAuthorization(j);
    throw;
  }
}

std::string HelperRequest::description() const {
  Json j = toJSON();
  // Without this test, operator[] would add an "authorization" key to a request that has none. The
  // wipe comes first because the assignment drops the old string without clearing it.
  if (authorization) {
    wipeAuthorization(j);
    j["authorization"] = "<redacted>";
  }
  return compactText(j);
}

}  // namespace qm::helperkit
