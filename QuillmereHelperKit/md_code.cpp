/*
 * Answers questions about a code from its table row and joins that row's topic and text into the
 * help address.
 */
#include "QuillmereHelperKit/md_code.h"

namespace qm::helperkit {

namespace {

// Plain indexing works because row i holds enumerator i.
const MDCodeRow& row(MDCode code) { return kMDCodeTable[static_cast<size_t>(code)]; }

}  // namespace

HelpTopic topic(MDCode code) { return row(code).topic; }
std::string_view userText(MDCode code) { return row(code).userText; }
MDCodeSeverity severity(MDCode code) { return row(code).severity; }

std::string helpURL(MDCode code) {
  std::string url(kHelpSiteBase);
  url += rawValue(topic(code));
  url += "/#";
  url += rawValue(code);
  return url;
}

}  // namespace qm::helperkit
