#include "backend/voice.hpp"

namespace {
// A new object of `object`'s own class: submodules voiced alike, parameters shared, every other
// attribute a copy. Built slot by slot rather than with Module::clone, which gives the copy a new
// class with its own copies of the methods: their executors would start cold, and a voice's first
// two calls would pay what the load's warm-up already paid (for a small model half a millisecond
// each, more than an inline unit's first buffer may wait).
c10::intrusive_ptr<c10::ivalue::Object> voice_of(const c10::intrusive_ptr<c10::ivalue::Object>& object) {
    const c10::ClassTypePtr& type = object->type();
    const size_t slots = type->numAttributes();
    c10::intrusive_ptr<c10::ivalue::Object> voice
        = c10::ivalue::Object::create(c10::StrongTypePtr(object->compilation_unit(), type), slots);
    for (size_t slot = 0; slot < slots; ++slot) {
        const c10::IValue& value = object->getSlot(slot);
        if (type->getAttribute(slot)->is_module() && value.isObject())
            voice->setSlot(slot, voice_of(value.toObject()));
        else if (type->is_parameter(slot))
            voice->setSlot(slot, value);
        else
            voice->setSlot(slot, value.deepcopy());
    }
    return voice;
}
} // namespace

torch::jit::Module make_voice(const torch::jit::Module& model) {
    // In inference mode, as the model was read: the copies are inference tensors like the
    // originals, so a method may update them in place.
    c10::InferenceMode inference_mode(true);
    return torch::jit::Module(voice_of(model._ivalue()));
}
