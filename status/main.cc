#include "status/pelnix.h"

int main() { return korvane::pelnix::run(); }
