#pragma once
// Moved to tavlo_datastore/enum.hpp (public headers use it); kept for code that still
// includes this path.
#include "tavlo_datastore/enum.hpp"
