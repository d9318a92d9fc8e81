// The program's resources: dialog templates 102 and 129, icon 128 and the
// version information, registered with the window system.
#pragma once

// Registers every resource of rwcheck (again); it also happens once at start-up.
void RegisterSelfTestResources();
