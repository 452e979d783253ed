// Prints a property list in the XML form that diskutil and hdiutil print
// (the values are the helper kit's PropertyList, which reads them back).

#ifndef QM_DISKLAB_PLIST_WRITER_H_
#define QM_DISKLAB_PLIST_WRITER_H_

#include <string>

#include "QuillmereHelperKit/property_list.h"

namespace qm::disklab {

std::string XmlPropertyList(const helperkit::PropertyList& value);

// Building helpers for dictionaries in key order.
void Put(helperkit::PropertyList::Dictionary& d, std::string key, helperkit::PropertyList value);

}  // namespace qm::disklab

#endif  // QM_DISKLAB_PLIST_WRITER_H_
