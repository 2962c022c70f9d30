#include "backend/voice.hpp"

namespace {

// The object of a module and, recursively, of its submodules, made anew with the same class type:
// parameters shared, every other attribute deep-copied. Module::clone is no way to this: it gives
// each copy a class type of its own and compiles every method again into the model's compilation
// unit, which keeps them until the model goes (about 100 to 450 KB per copy, more once called,
// and each copy's first calls profiled and optimised anew).
c10::intrusive_ptr<c10::ivalue::Object> voiced(const c10::intrusive_ptr<c10::ivalue::Object>& model) {
    c10::intrusive_ptr<c10::ivalue::Object> voice = model->copy();
    const c10::ClassTypePtr& type = voice->type();
    for (size_t slot = 0; slot < type->numAttributes(); ++slot) {
        if (type->is_parameter(slot))
            continue;
        const c10::IValue& value = voice->getSlot(slot);
        if (type->getAttribute(slot)->is_module() && value.isObject())
            voice->setSlot(slot, voiced(value.toObject()));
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
    return torch::jit::Module(voiced(model._ivalue()));
}
