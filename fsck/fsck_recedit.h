// Edits of one MFT record image in memory, for the repairs.
//
// Every routine keeps the attributes in order and the end marker after the
// last one, moves what follows an edit, zeroes bytes that are freed or
// added, and keeps bytes in use right.  A change that would pass the
// record's allocated size, or leave an attribute length that is not a
// multiple of 8, is refused with -1 and leaves the image as it was.  The
// image must have passed fsck_rec_sane; the attribute pointers must come
// from fsck_attr_next over the same image.

#ifndef QM_FSCK_FSCK_RECEDIT_H_
#define QM_FSCK_FSCK_RECEDIT_H_

#include <cstddef>
#include <cstdint>

// Removes one attribute.
int fsck_rec_attr_remove(uint8_t* rec, size_t size, uint8_t* attr);
// Changes a resident attribute's length and value length by delta.
int fsck_rec_attr_resize(uint8_t* rec, size_t size, uint8_t* attr, int32_t delta);
// Sets an attribute's length (its value fields are the caller's).
int fsck_rec_attr_set_len(uint8_t* rec, size_t size, uint8_t* attr, uint32_t len);
// Where an attribute of this type goes: before the first attribute of a
// greater type, else where the end marker is.
size_t fsck_rec_attr_insert_pos(const uint8_t* rec, size_t size, uint32_t type);
// Opens a zeroed gap of len bytes at offset pos (an attribute boundary).
int fsck_rec_attr_insert(uint8_t* rec, size_t size, size_t pos, uint32_t len);
// The first attribute of a type named "$I30", or nullptr.
uint8_t* fsck_rec_i30_find(uint8_t* rec, size_t size, uint32_t type);
// Writes the value of an empty $I30 index root (file names, by name; the
// root and its END entry, 48 bytes) at v.
void fsck_put_empty_i30_root(uint8_t* v, uint32_t index_block_size, uint32_t cluster_size);

#endif  // QM_FSCK_FSCK_RECEDIT_H_
