#pragma once
// Tells the user what happened to the preference store on disk: a damaged store set aside at
// open, a write that did not reach the disk (a full disk named as such).

namespace storagenotices {
// Connects once to the store; says at once what its last open found.
void install();
}  // namespace storagenotices
