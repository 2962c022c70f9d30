// Streams audio through one processing method of a model loaded into the server.
// modelId, methodIndex and bufferSize are read once, when the synth starts; then come the
// method's input channels, each at audio rate. numOutputs must be the method's output count.
TenzUGen : MultiOutUGen {
	*ar { |numOutputs = 1, modelId = 0, methodIndex = 0, bufferSize = 0 ... inputs|
		if(numOutputs.isInteger.not) {
			Error("TenzUGen: numOutputs must be an Integer, not %".format(numOutputs)).throw
		};
		// Arrays among the inputs are channels of the method, not copies of the unit.
		^this.multiNewList(['audio', numOutputs, modelId, methodIndex, bufferSize] ++ inputs.flat)
	}

	init { |argNumOutputs ... theInputs|
		inputs = theInputs;
		^this.initOutputs(argNumOutputs, rate)
	}

	checkInputs {
		if(inputs.size < 3) { ^"needs modelId, methodIndex and bufferSize" };
		for(3, inputs.size - 1) { |i|
			if(inputs.at(i).rate != 'audio') {
				^("input at index " + i + "(" + inputs.at(i) + ") is not audio rate")
			}
		};
		^this.checkValidInputs
	}
}
