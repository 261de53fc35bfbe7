// CMutex, CMutexLock and CCondVar: the annotated mutex, lock and condition
// variable of the SDK (plugin-api/vudezova-mutex.h), which the core's thread
// layer builds on as plugins do, so the compiler checks which lock guards
// what on both sides alike. Any thread.
#pragma once

#include "plugin-api/vudezova-mutex.h"
