#pragma once
// The one-field text dialog the dialog service asks for, with "取消" and "确定".

#include "foundation/announcer.h"

void showInputDialog(const InputDialogRequest &request);
