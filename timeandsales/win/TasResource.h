// Resource ids of YarmicTimeAndSales (the control ids are the settings' own, see TasSettings.h).
#pragma once

#define IDD_MAIN 101
#define IDD_CONFIG_NAME 103
