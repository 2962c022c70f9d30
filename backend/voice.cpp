#include "backend/voice.hpp"

torch::jit::Module make_voice(const torch::jit::Module& model) {
    // In inference mode, as the model was read: the copies are inference tensors like the
    // originals, so a method may update them in place.
    c10::InferenceMode inference_mode(true);
    // An in-place clone reuses the model's type and shares every attribute's value.
    torch::jit::Module voice = model.clone(true);
    for (const torch::jit::Module& part : voice.modules()) {
        const c10::intrusive_ptr<c10::ivalue::Object> object = part._ivalue();
        const c10::ClassTypePtr& type = object->type();
        for (size_t slot = 0; slot < type->numAttributes(); ++slot) {
            if (type->getAttribute(slot)->is_module() || type->is_parameter(slot))
                continue;
            object->setSlot(slot, object->getSlot(slot).deepcopy());
        }
    }
    return voice;
}
