// Reads one setting of a loaded model every control block onto its output. modelId and
// settingIndex are read once, when the synth starts.
TenzGet : UGen {
	*kr { |modelId = 0, settingIndex = 0|
		^this.multiNew('control', modelId, settingIndex)
	}

	checkInputs { ^TenzUGen.prIdFault(inputs[0]) ?? { this.checkValidInputs } }
}
