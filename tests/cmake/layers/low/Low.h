#pragma once
#include "high/High.h"
#include "high/deep/Deep.h"
#include "low/Low.h"
#include "support/Other.h"
#include <vector>
