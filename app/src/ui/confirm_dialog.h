#pragma once
// A two-button question (the logic's ConfirmDialogRequest) over the current screen.

#include "foundation/announcer.h"

void showConfirmDialog(const ConfirmDialogRequest &request);
