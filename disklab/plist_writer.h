// Building the property lists the lab's diskutil and hdiutil print (the
// helper kit's PropertyList, whose xml() prints them as those tools do).

#ifndef QM_DISKLAB_PLIST_WRITER_H_
#define QM_DISKLAB_PLIST_WRITER_H_

#include <string>

#include "QuillmereHelperKit/property_list.h"

namespace qm::disklab {

// Adds a key and its value to a dictionary, in the order given.
void Put(helperkit::PropertyList::Dictionary& d, std::string key, helperkit::PropertyList value);

}  // namespace qm::disklab

#endif  // QM_DISKLAB_PLIST_WRITER_H_
