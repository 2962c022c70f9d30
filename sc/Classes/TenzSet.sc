// Writes one setting of a loaded model every control block. modelId and settingIndex are read
// once, when the synth starts; value every block. The unit has no output.
TenzSet : UGen {
	*kr { |modelId = 0, settingIndex = 0, value = 0|
		this.multiNew('control', modelId, settingIndex, value);
		^0.0 // TenzSet has no output
	}

	numOutputs { ^0 }
	writeOutputSpecs {}

	checkInputs { ^TenzUGen.prIdFault(inputs[0]) ?? { this.checkValidInputs } }
}
