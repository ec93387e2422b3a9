#pragma once
// Filters the camera controller declares as properties but never creates: only their names
// exist, so that the properties can be declared (and stay empty).

namespace umbrix {

class VizelBrightnessFilter;
class VizelContrastFilter;

}  // namespace umbrix
