/*
 * Appends to two parallel lists, where equal indexes form one pair.
 */
#include "disklab/plist_writer.h"

namespace qm::disklab {

void Put(helperkit::PropertyList::Dictionary& d, std::string key, helperkit::PropertyList value) {
  d.keys.push_back(std::move(key));
  d.values.push_back(std::move(value));
}

}  // namespace qm::disklab
