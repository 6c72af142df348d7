#include "image/kivImageInfo.h"

#include <gtest/gtest.h>
