/*
 * Manages the system's default input and output audio devices through an injected hardware
 * interface, where the `route` flag means input when true and output when false. Defaults can be
 * read and set by id or by exact name, and devices are listed, with the built-in one found by its
 * transport type. The pair of default ids can be saved to and restored from a property-list file;
 * restoring steers away from any device whose name contains the loop-back marker. `create`
 * registers hardware listeners that post notifications; their tokens are kept in `listeners_` and
 * removed by the destructor.
 */
#include "SoundFlower/audio_device_manager.h"

#include <cstring>
#include <optional>

#include "SoundFlower/audio_device_list.h"
#include "platform/foundation/property_list.h"

namespace corvane {

namespace audio = platform::audio;

std::shared_ptr<AudioDeviceManager> AudioDeviceManager::sharedInstance() {
  // A function-local static, so the shared manager is built and registered only on the first call.
  static const std::shared_ptr<AudioDeviceManager> instance =
      create(audio::systemHardware(), platform::NotificationCenter::defaultCenter());
  return instance;
}

std::shared_ptr<AudioDeviceManager> AudioDeviceManager::create(
    std::shared_ptr<audio::AudioHardware> hardware,
    std::shared_ptr<platform::NotificationCenter> center) {
  std::shared_ptr<AudioDeviceManager> manager(
      new AudioDeviceManager(std::move(hardware), std::move(center)));
  // Registration runs after construction, so every manager made through `create` has its listeners
  // attached.
  manager->registerAudioDeviceObserver();
  return manager;
}

AudioDeviceManager::AudioDeviceManager(std::shared_ptr<audio::AudioHardware> hardware,
                                       std::shared_ptr<platform::NotificationCenter> center)
    : hardware_(std::move(hardware)), center_(std::move(center)) {}

AudioDeviceManager::~AudioDeviceManager() {
  // Only tokens the hardware returned as non-zero were stored, so each one removed here was
  // actually registered.
  for (auto token : listeners_) hardware_->removePropertyListener(token);
}

// Defaults by id

std::uint32_t AudioDeviceManager::getDefaultAudioDeviceIDRoute(bool route) {
  audio::AudioObjectID device = audio::kAudioObjectUnknown;
  if (hardware_->getDefaultDevice(route, &device) != audio::noErr) {
    // A failed query is reported as the unknown object id rather than as an error.
    return audio::kAudioObjectUnknown;
  }
  return device;
}

std::uint32_t AudioDeviceManager::getDefaultInputAudioDeviceID() {
  return getDefaultAudioDeviceIDRoute(true);
}

std::uint32_t AudioDeviceManager::getDefaultOutputAudioDeviceID() {
  return getDefaultAudioDeviceIDRoute(false);
}

bool AudioDeviceManager::setDefaultAudioDeviceWithID(std::uint32_t deviceID, bool route) {
  // Setting a device that is already the default is skipped and counts as success.
  if (getDefaultAudioDeviceIDRoute(route) == deviceID) return true;
  return hardware_->setDefaultDevice(route, deviceID) == audio::noErr;
}

bool AudioDeviceManager::setDefaultInputAudioDeviceWithID(std::uint32_t deviceID) {
  return setDefaultAudioDeviceWithID(deviceID, true);
}

bool AudioDeviceManager::setDefaultOutputAudioDeviceWithID(std::uint32_t deviceID) {
  return setDefaultAudioDeviceWithID(deviceID, false);
}

// Defaults by name

bool AudioDeviceManager::setDefaultAudioDevice(const char* name, bool route) {
  if (name == nullptr) return false;
  AudioDeviceList list(hardware_, route);
  for (const auto& entry : list.GetList()) {
    // Names must match exactly; the first match wins, and the result is true once any listed
    // device has that name.
    if (std::strcmp(entry.mName, name) == 0) {
      if (getDefaultAudioDeviceIDRoute(route) != entry.mID) {
        hardware_->setDefaultDevice(route, entry.mID);
      }
      return true;
    }
  }
  return false;
}

bool AudioDeviceManager::setDefaultInputAudioDevice(const char* name) {
  return setDefaultAudioDevice(name, true);
}

bool AudioDeviceManager::setDefaultOutputAudioDevice(const char* name) {
  return setDefaultAudioDevice(name, false);
}

// Device arrays

AudioDeviceArray AudioDeviceManager::audioDeviceArray(bool route) {
  AudioDeviceList list(hardware_, route);
  AudioDeviceArray devices;
  for (const auto& entry : list.GetList()) {
    // Each call builds fresh `AudioDevice` objects, so devices from separate calls are compared by
    // id, never by pointer.
    devices.push_back(AudioDevice::create(entry.mID, entry.mName));
  }
  return devices;
}

AudioDeviceArray AudioDeviceManager::inputAudioDeviceArray() { return audioDeviceArray(true); }
AudioDeviceArray AudioDeviceManager::outputAudioDeviceArray() { return audioDeviceArray(false); }

std::shared_ptr<AudioDevice> AudioDeviceManager::buildInAudioDevice(bool route) {
  for (const auto& device : audioDeviceArray(route)) {
    std::uint32_t transport = 0;
    // A device whose transport query fails is skipped, not treated as built-in.
    if (hardware_->getTransportType(device->deviceID(), &transport) == audio::noErr &&
        transport == audio::kAudioDeviceTransportTypeBuiltIn) {
      return device;
    }
  }
  return nullptr;
}

std::shared_ptr<AudioDevice> AudioDeviceManager::buildInInputAudioDevice() {
  return buildInAudioDevice(true);
}
std::shared_ptr<AudioDevice> AudioDeviceManager::buildInOutputAudioDevice() {
  return buildInAudioDevice(false);
}

std::shared_ptr<AudioDevice> AudioDeviceManager::currentAudioDevice(bool route) {
  const std::uint32_t current = getDefaultAudioDeviceIDRoute(route);
  for (const auto& device : audioDeviceArray(route)) {
    // Returns null when the default is not in the list, which includes the unknown id from a
    // failed query.
    if (device->deviceID() == current) return device;
  }
  return nullptr;
}

std::shared_ptr<AudioDevice> AudioDeviceManager::currentInputAudioDevice() {
  return currentAudioDevice(true);
}
std::shared_ptr<AudioDevice> AudioDeviceManager::currentOutputAudioDevice() {
  return currentAudioDevice(false);
}

void AudioDeviceManager::resetDefaultAudioDevice() {
  for (bool route : {true, false}) {
    auto builtIn = buildInAudioDevice(route);
    if (!builtIn) continue;
    // The built-in device is set only if it also appears in this second listing.
    for (const auto& device : audioDeviceArray(route)) {
      if (device->deviceID() == builtIn->deviceID()) {
        setDefaultAudioDeviceWithID(device->deviceID(), route);
      }
    }
  }
}

// The saved-devices file

SystemAudioSetting AudioDeviceManager::currentSystemAudioSetting() {
  return {getDefaultInputAudioDeviceID(), getDefaultOutputAudioDeviceID()};
}

bool AudioDeviceManager::writeSystemAudioSettingToFile(const std::string& path) {
  return writeSystemAudioSettingToFile(path, currentSystemAudioSetting());
}

bool AudioDeviceManager::writeSystemAudioSettingToFile(const std::string& path,
                                                       const SystemAudioSetting& setting,
                                                       std::string* error) {
  auto settings = platform::PropertyList::dictionary();
  // An absent id is written as 0, and `readSavedDevices` reads that back as id 0, not as absent.
  settings.set("input", platform::PropertyList::integer(setting.input.value_or(0)));
  settings.set("output", platform::PropertyList::integer(setting.output.value_or(0)));
  return settings.writeXmlAtomically(path, error);
}

namespace {

std::optional<SystemAudioSetting> readSavedDevices(const std::string& path) {
  auto settings = platform::PropertyList::readFile(path);
  // Yields nothing when the file can't be read or its root is not a dictionary.
  if (!settings || settings->asDictionary() == nullptr) return std::nullopt;
  auto idFor = [&](const char* key) -> std::optional<std::uint32_t> {
    const platform::PropertyList* value = settings->find(key);
    if (value == nullptr) return std::nullopt;
    auto number = value->asInteger();
    // Any id that is missing, not an integer, or outside 0..0xFFFFFFFF reads as absent; for
    // example, -1 and 4294967296 both give no id.
    if (!number || *number < 0 || *number > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
  };
  return SystemAudioSetting{idFor("input"), idFor("output")};
}

}  // namespace

bool AudioDeviceManager::isLoopbackDevice(std::uint32_t deviceID) {
  std::string name;
  // A device whose name can't be fetched, such as one that is gone, counts as not loop-back.
  if (hardware_->getName(deviceID, &name) != audio::noErr) return false;
  return name.find(kLoopbackDeviceNameMarker) != std::string::npos;
}

void AudioDeviceManager::leaveLoopbackDevice(bool route) {
  // Acts only when the current default is the loop-back device; otherwise the default is left
  // alone.
  if (!isLoopbackDevice(getDefaultAudioDeviceIDRoute(route))) return;
  if (auto builtIn = buildInAudioDevice(route)) {
    if (setDefaultAudioDeviceWithID(builtIn->deviceID(), route)) return;
  }
  // Fallback after the built-in device is missing or refused: the first listed device, by its
  // listed name, that is not loop-back and that the hardware accepts.
  for (const auto& device : audioDeviceArray(route)) {
    if (device->deviceName().find(kLoopbackDeviceNameMarker) != std::string::npos) continue;
    if (setDefaultAudioDeviceWithID(device->deviceID(), route)) return;
  }
}

bool AudioDeviceManager::restoreSystemAudioSettingFromFile(const std::string& path) {
  const auto saved = readSavedDevices(path);
  if (!saved) return false;
  restoreSystemAudioSetting(*saved);
  return true;
}

void AudioDeviceManager::restoreSystemAudioSetting(const SystemAudioSetting& setting) {
  for (bool route : {true, false}) {
    const auto& id = route ? setting.input : setting.output;
    // For example, a saved input that is the loop-back device skips the set and falls through to
    // `leaveLoopbackDevice`, which changes the default only if the current default is loop-back.
    if (id && !isLoopbackDevice(*id) && setDefaultAudioDeviceWithID(*id, route)) continue;
    // The saved device is gone (or was the loop-back device): the user gets a real one.
    leaveLoopbackDevice(route);
  }
}

bool AudioDeviceManager::savedSettingNamesOtherThanLoopback(const std::string& path) {
  const auto saved = readSavedDevices(path);
  if (!saved) return false;
  for (const auto& id : {saved->input, saved->output}) {
    // An id whose name lookup fails also counts here, so a saved device that has since vanished
    // still returns true.
    if (id && !isLoopbackDevice(*id)) return true;
  }
  return false;
}

// Listeners

void AudioDeviceManager::registerAudioDeviceObserver() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag under `mutex_` makes a second registration call a no-op.
  if (registered_) return;
  registered_ = true;
  // The hardware delivers property changes on its own notification thread.
  std::weak_ptr<platform::NotificationCenter> center = center_;
  // The callbacks hold the center only weakly and capture nothing of the manager, so a posted
  // change after the center is released is dropped.
  auto post = [center](const char* name) {
    return [center, name](audio::AudioObjectID, const audio::PropertyAddress&) {
      if (auto c = center.lock()) c->post(name);
    };
  };
  auto add = [&](audio::AudioObjectID object, audio::PropertyAddress address, const char* name) {
    const auto token = hardware_->addPropertyListener(object, address, post(name));
    // A zero token is treated as a failed registration and not kept for removal.
    if (token != 0) listeners_.push_back(token);
  };
  add(audio::kAudioObjectSystemObject, {audio::kAudioHardwarePropertyDefaultOutputDevice},
      kDefalutAudioDeviceDidChangeNotification);
  add(audio::kAudioObjectSystemObject, {audio::kAudioHardwarePropertyDefaultInputDevice},
      kDefalutAudioDeviceDidChangeNotification);
  // The built-in devices are looked up without the lock's help: the arrays only read.
  if (auto output = buildInAudioDevice(false)) {
    // Data-source listeners are attached only to the built-in devices present at registration; a
    // built-in device that appears later gets none.
    add(output->deviceID(),
        {audio::kAudioDevicePropertyDataSource, audio::kAudioObjectPropertyScopeOutput},
        kBuildInAudioDeviceDataSourceDidChangeNotification);
  }
  if (auto input = buildInAudioDevice(true)) {
    add(input->deviceID(),
        {audio::kAudioDevicePropertyDataSource, audio::kAudioObjectPropertyScopeInput},
        kBuildInAudioDeviceDataSourceDidChangeNotification);
  }
}

}  // namespace corvane
