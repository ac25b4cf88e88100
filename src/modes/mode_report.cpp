#include "modes/mode_report.h"
