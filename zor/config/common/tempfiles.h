#pragma once
// Temporary files that writes cut short by a crash left in the product's
// folders.
namespace common {

// Removes the temporary files of the service's own naming (platform/safefile)
// from the folders it writes: the configuration folder, the credentials
// folders, the certificate folder and its root CA folder. Each removal is
// logged. For the start, before anything is served or written.
void RemoveStaleTemporaries();

}  // namespace common
