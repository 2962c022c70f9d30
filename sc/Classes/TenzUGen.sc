// Streams audio through one processing method of a model loaded into the server.
// modelId, methodIndex and bufferSize are read once, when the synth starts; then come the
// method's input channels, each at audio rate. numOutputs must be the method's output count.
TenzUGen : MultiOutUGen {
	// Arrays among the inputs are channels of the method. When the language knows the method's
	// input count (a TenzModel loaded or described here holds modelId), inputs in a whole multiple
	// of it expand into that many units, one voice per consecutive group; otherwise every input
	// goes to one unit.
	*ar { |numOutputs = 1, modelId = 0, methodIndex = 0, bufferSize = 0 ... inputs|
		var channels = inputs.flat, count = TenzModel.inputCountFor(modelId, methodIndex), voices;
		if(count.isNil or: { count == 0 } or: { channels.size <= count }) {
			^this.prVoice(numOutputs, modelId, methodIndex, bufferSize, channels)
		};
		if(channels.size % count != 0) {
			Error("TenzUGen: method % of model % takes % audio inputs, or a whole multiple of % for several voices; got %"
				.format(methodIndex, modelId, count, count, channels.size)).throw
		};
		voices = channels.clump(count).collect { |group| this.prVoice(numOutputs, modelId, methodIndex, bufferSize, group) };
		^voices
	}

	// One unit on exactly these input channels.
	*prVoice { |numOutputs, modelId, methodIndex, bufferSize, channels|
		if(numOutputs.isInteger.not) {
			Error("TenzUGen: numOutputs must be an Integer, not %".format(numOutputs)).throw
		};
		^this.multiNewList(['audio', numOutputs, modelId, methodIndex, bufferSize] ++ channels)
	}

	init { |argNumOutputs ... theInputs|
		inputs = theInputs;
		^this.initOutputs(argNumOutputs, rate)
	}

	// A number that the server would refuse as a model id, as the text that says so; nil for a
	// good id or a signal (read by the server when the synth starts).
	*prIdFault { |id|
		^if(id.isNumber and: { (id >= 0 and: { id < 65536 }).not }) {
			"arg 'modelId' is not an id from 0 to 65535: %".format(id)
		}
	}

	// The inputs leave out numOutputs, the first argument of *ar after the class.
	argNamesInputsOffset { ^2 }

	argNameForInputAt { |i|
		^if(i < 3) { super.argNameForInputAt(i) } { "audio input %".format(i - 2) }
	}

	checkInputs {
		var audio = inputs.size - 3;
		if(inputs.size < 3) { ^"needs modelId, methodIndex and bufferSize" };
		this.class.prIdFault(inputs[0]) !? { |fault| ^fault };
		inputs.do { |input, i|
			case
			{ i < 3 and: { input.isValidUGenInput.not } } {
				^"arg '%' has bad input: % (it takes a number or a control-rate signal)".format(
					this.argNameForInputAt(i), input.cs)
			}
			{ i >= 3 and: { input.isNil } } {
				^"% of % is missing (nil): give one audio-rate input per input channel of the method".format(
					this.argNameForInputAt(i), audio)
			}
			{ i >= 3 and: { input.rate != 'audio' } } {
				^"% of % (%) is not audio rate".format(this.argNameForInputAt(i), audio, input)
			}
		};
		^this.checkValidInputs
	}
}
