// A TorchScript model loaded into a server, as the language sees it: its id, methods and settings,
// read back from the model info report that the server writes on "/tenz_load".
TenzModel {
	classvar <>defaultBufferSize = 2048;

	var <path, <server, <id, <modelPath, <minBufferSize, <methods, <settings, <options, program;

	// Real time: loads the model into a running local server. Inside a Routine this waits for the
	// load and returns the described model; outside it returns at once and describes it later.
	// The action receives the model when it is ready.
	*load { |path, server, action, id = -1|
		^this.newCopyArgs(this.prAbsolutePath(path)).prLoad(server ? Server.default, action, id)
	}

	// Offline: describes the model with a short non-real-time run of the server program, so that
	// SynthDefs for a Score can be built before the Score is rendered. The Score loads it with
	// loadMsg under the same id.
	*describe { |path, id = 0, options, program|
		^this.newCopyArgs(this.prAbsolutePath(path)).prDescribe(id, options ? Score.options,
			program ? Score.program)
	}

	// Prints the info report of every model loaded in the server on the server's console.
	*queryAll { |server|
		(server ? Server.default).sendMsg('/cmd', '/tenz_query', -1)
	}

	// The method's description: (name, index, inDim, inRatio, outDim, outRatio).
	method { |name|
		var found;
		this.prCheckDescribed;
		found = methods.detect { |m| m.name == name.asSymbol };
		if(found.isNil) {
			Error("TenzModel: % has no method '%' (methods: %)".format(
				path.basename, name, this.prNames(methods.collect(_.name)))).throw
		};
		^found
	}

	methodIndex { |name| ^this.method(name).index }

	settingIndex { |name|
		var index;
		this.prCheckDescribed;
		index = settings.indexOf(name.asSymbol);
		if(index.isNil) {
			Error("TenzModel: % has no setting '%' (settings: %)".format(
				path.basename, name, this.prNames(settings))).throw
		};
		^index
	}

	// Inside a SynthDef: runs a method over the input channels, one TenzUGen with one output per
	// output channel of the method. A negative bufferSize runs the model inline (see bufferSizeFor).
	ar { |method, input, bufferSize|
		var desc = this.method(method);
		var channels = this.prInputChannels(desc, input);
		bufferSize = bufferSize ? defaultBufferSize;
		if(bufferSize.isNumber) { this.prCheckBufferSize(desc, bufferSize) };
		^TenzUGen.ar(desc.outDim, id, desc.index, bufferSize, *channels)
	}

	// Inside a SynthDef: the method's output mixed with its input, the input delayed by exactly the
	// unit's latency so that both line up. mix 0 is the input alone, 1 the output alone. Needs a
	// method with one input, or as many inputs as outputs; a one-channel input is mixed into every
	// output.
	arMix { |method, input, bufferSize, mix = 1, realTime|
		var desc = this.method(method);
		var channels = this.prInputChannels(desc, input);
		var size = bufferSize ? defaultBufferSize, delay, wet, dry;
		if(size.isNumber.not) {
			Error("TenzModel: arMix needs a number as bufferSize, not %, to know the latency".format(size)).throw
		};
		if(desc.inDim == 0 or: { desc.inDim != 1 and: { desc.inDim != desc.outDim } }) {
			Error("TenzModel: arMix can't pair the % input channel% of method '%' with its % output%".format(
				desc.inDim, this.prPlural(desc.inDim), desc.name, desc.outDim, this.prPlural(desc.outDim))).throw
		};
		delay = this.latency(method, size, realTime);
		wet = this.ar(method, channels, size).asArray;
		// Half a sample more than the delay: DelayN truncates the delay in samples, and a product of
		// floats that lands just below a whole number would lose a sample.
		if(delay > 0) { channels = DelayN.ar(channels, (delay + 1) * SampleDur.ir, (delay + 0.5) * SampleDur.ir) };
		dry = wet.collect { |w, i| channels.wrapAt(i) };
		// The ends give each side as it is; between them dry + (mix * (wet - dry)) keeps a sample
		// that both sides hold alike exact.
		wet = case
			{ mix == 1 } { wet }
			{ mix == 0 } { dry }
			{ wet.collect { |w, i| dry[i] + (mix * (w - dry[i])) } };
		^if(wet.size == 1) { wet[0] } { wet }
	}

	// The latency of a method, in samples: how much later than its input the unit's output comes
	// for a requested bufferSize. realTime (true when the model was loaded into a server, false
	// when it was described for a Score) chooses between a real-time server, where a size of 0 or
	// more runs the model on a worker thread, and an offline render, where it runs inline.
	latency { |method, bufferSize, realTime|
		var desc = this.method(method);
		var request = bufferSize ? defaultBufferSize, size, block = this.blockSize, threaded;
		if(request.isNumber.not) {
			Error("TenzModel: latency needs a number as bufferSize, not %".format(request)).throw
		};
		size = this.prCheckBufferSize(desc, request);
		if(size.isNil) {
			Error("TenzModel: method '%' plays silence with bufferSize % (model buffer size %, block size %); "
				"it has no latency".format(desc.name, request, this.bufferSizeFor(request), block)).throw
		};
		threaded = (realTime ?? { server.notNil }) and: { request.asInteger >= 0 };
		^if(threaded) { 2 * size - block } { size - block }
	}

	// The same latency in seconds, at sampleRate: by default the server's, else the options'.
	latencySeconds { |method, bufferSize, realTime, sampleRate|
		var samples = this.latency(method, bufferSize, realTime);
		var rate = sampleRate ?? { server !? { |s| s.sampleRate } } ?? { options !? { |o| o.sampleRate } };
		if(rate.isNil) {
			Error("TenzModel: latencySeconds needs a sample rate: give one, or set it in the options").throw
		};
		^samples / rate
	}

	// Inside a SynthDef: writes a setting every control block. The unit writes one number: a
	// Boolean becomes 1 or 0, and anything else that is not a number or a signal is refused.
	setKr { |setting, value|
		var index = this.settingIndex(setting);
		value = case { value == true } { 1 } { value == false } { 0 } { value };
		if(value.isNumber.not and: { value.isKindOf(UGen).not }) {
			Error("TenzModel: setting '%' can't take % in a synth: give a number, a Boolean or a signal".format(
				setting, value.cs)).throw
		};
		^TenzSet.kr(id, index, value)
	}

	// Inside a SynthDef: reads a setting every control block.
	getKr { |setting| ^TenzGet.kr(id, this.settingIndex(setting)) }

	// Changes a setting now, in the server the model was loaded into. A setter with several
	// parameters takes one value for each.
	set { |setting ... values|
		var msg;
		if(values.any { |value| value.isKindOf(UGen) }) {
			Error("TenzModel: set sends a command; inside a SynthDef use setKr(%, ...)".format(setting.cs)).throw
		};
		msg = this.setMsg(setting, *values);
		this.prCheckServer;
		server.listSendMsg(msg)
	}

	// Reads a setting through a short-lived synth; the action receives the value as a Float.
	get { |setting, action|
		var index = this.settingIndex(setting);
		this.prCheckServer;
		forkIfNeeded {
			var synth, replies;
			SynthDef(\tenzModelGet, { |modelId = 0, settingIndex = 0|
				SendReply.kr(Impulse.kr(20), '/tenzModelGet', TenzGet.kr(modelId, settingIndex))
			}).send(server);
			server.sync;
			synth = Synth.basicNew(\tenzModelGet, server);
			replies = OSCFunc({ |msg|
				replies.free;
				synth.free;
				action.value(msg[3])
			}, '/tenzModelGet', server.addr, argTemplate: [synth.nodeID]);
			server.sendBundle(nil, synth.newMsg(server.defaultGroup, [\modelId, id, \settingIndex, index]));
		}
	}

	// Runs a method over every frame of inBuffer in the server, with no synth, and leaves the result
	// in outBuffer (a Buffer or a buffer number), which the server allocates or resizes to the
	// method's output channels and the input's length. Posts the progress every tenth; progress
	// receives each fraction (0 to 1), action the output buffer once the result is in place (a
	// Buffer updated with its new size first). Cancel with cancelProcess.
	process { |inBuffer, outBuffer, method, action, bufferSize, progress|
		var desc = this.method(method);
		var inNum = this.prBufferNumber(inBuffer, "inBuffer"), outNum = this.prBufferNumber(outBuffer, "outBuffer");
		var replies, shown = -1;
		this.prCheckServer;
		if(inNum == outNum) {
			Error("TenzModel: process needs an output buffer other than its input buffer %".format(inNum)).throw
		};
		if(inBuffer.isKindOf(Buffer) and: { inBuffer.numChannels.notNil and: { inBuffer.numChannels != desc.inDim } }) {
			Error("TenzModel: method '%' expects % input channel%, buffer % has %".format(desc.name, desc.inDim,
				if(desc.inDim == 1) { "" } { "s" }, inNum, inBuffer.numChannels)).throw
		};
		// The server sends the last progress, 1, once the result is in the buffer.
		replies = OSCFunc({ |msg|
			var fraction = msg[3];
			if(fraction < 0) {
				replies.free;
				"TenzModel: process of buffer % into % %".format(inNum, outNum,
					if(fraction == -2) { "cancelled" } { "failed (the server's console says why)" }).postln
			} {
				progress.value(fraction);
				if((fraction * 10).floor > shown) {
					shown = (fraction * 10).floor;
					"TenzModel: process of buffer % into %: % %%".format(inNum, outNum, (fraction * 100).round.asInteger).postln
				};
				if(fraction >= 1) {
					replies.free;
					if(outBuffer.isKindOf(Buffer)) {
						outBuffer.updateInfo({ action.value(outBuffer) })
					} {
						action.value(outNum)
					}
				}
			}
		}, '/tenz_progress', server.addr, argTemplate: [nil, outNum]);
		server.listSendMsg(this.processMsg(inNum, outNum, method, bufferSize));
	}

	// Stops the run that writes outBuffer; the buffer stays as it was.
	cancelProcess { |outBuffer|
		this.prCheckServer;
		server.sendMsg('/cmd', '/tenz_process', "cancel", this.prBufferNumber(outBuffer, "outBuffer"))
	}

	// The "/tenz_process" message, for a Score too: offline the run ends before the next message.
	processMsg { |inBuffer, outBuffer, method, bufferSize|
		var desc = this.method(method), size = bufferSize ? defaultBufferSize;
		if(size.isInteger.not or: { size < minBufferSize } or: { size.isPowerOfTwo.not }) {
			Error("TenzModel: process takes a power of two of at least % as bufferSize, not %".format(
				minBufferSize, size.cs)).throw
		};
		^['/cmd', '/tenz_process', id, desc.name.asString, this.prBufferNumber(inBuffer, "inBuffer"),
			this.prBufferNumber(outBuffer, "outBuffer"), size.asInteger]
	}

	// Prints this model's info report on the server's console.
	query { this.prCheckServer; server.sendMsg('/cmd', '/tenz_query', id) }

	// Score messages.
	loadMsg { |infoPath|
		this.prCheckDescribed;
		^['/cmd', '/tenz_load', id, path] ++ if(infoPath.notNil) { [infoPath.asString] } { [] }
	}

	// Each value travels as text, one OSC argument after the setting's index.
	setMsg { |setting ... values|
		var index = this.settingIndex(setting);
		^['/cmd', '/tenz_set', id, index] ++ this.prSettingTexts(setting, values)
	}

	queryMsg { |infoPath|
		this.prCheckDescribed;
		^['/cmd', '/tenz_query', id] ++ if(infoPath.notNil) { [infoPath.asString] } { [] }
	}

	isDescribed { ^methods.notNil }

	postInfo {
		this.prCheckDescribed;
		"TenzModel % (%), minimum buffer size %".format(id, modelPath, minBufferSize).postln;
		methods.do { |m|
			"  method %: % in x% -> % out x%".format(m.name, m.inDim, m.inRatio, m.outDim, m.outRatio).postln
		};
		settings.do { |s| "  setting %".format(s).postln };
	}

	printOn { |stream|
		stream << this.class.name << "(" << (id ? "?") << ", " << path.cs << ")"
	}

	// Fills the description from an info report file written by the server.
	prReadInfo { |infoPath|
		var reports = infoPath.parseYAMLFile, report;
		if(reports.isNil or: { reports.isEmpty }) {
			Error("TenzModel: no model description in %".format(infoPath)).throw
		};
		report = reports[0];
		id = report["idx"].asInteger;
		modelPath = report["modelPath"];
		minBufferSize = report["minBufferSize"].asInteger;
		methods = (report["methods"] ? []).collect { |m, i|
			(name: m["name"].asSymbol, index: i,
				inDim: m["inDim"].asInteger, inRatio: m["inRatio"].asInteger,
				outDim: m["outDim"].asInteger, outRatio: m["outRatio"].asInteger)
		};
		settings = (report["settings"] ? []).collect(_.asSymbol);
	}

	// The model buffer size the unit will use for a requested size; the server's own rule, kept
	// in this one place. The request is truncated toward zero as the unit reads its input. A
	// negative size runs inline with the smallest buffer the model allows that holds a block.
	bufferSizeFor { |request, blockSize|
		this.prCheckDescribed;
		// Beyond the unit's largest size the exact value no longer matters, and Integer would wrap.
		if(request > (1 << 30)) { ^2 ** 31 };
		request = request.asInteger;
		^case
			{ request < 0 } { max(minBufferSize, blockSize ? this.blockSize) }
			{ request < minBufferSize } { minBufferSize }
			{ request.nextPowerOfTwo }
	}

	// The server's block size, as the options the model was loaded or described with say.
	blockSize { ^options !? { |o| o.blockSize } ? 64 }

	// Loads the file again under the same id, after it changed on disk, and reads the new
	// description; the server reloads a file whose size or modification time changed and keeps
	// an unchanged one. Settings return to the model's defaults. A model described for a Score
	// is described again (its loadMsg then loads the new file). As with load, inside a Routine
	// this waits; the action receives the model when it is described again.
	reload { |action|
		this.prCheckDescribed;
		if(server.isNil) {
			this.prDescribe(id, options, program);
			action.value(this);
		} {
			this.prLoad(server, action, id)
		}
	}

	prLoad { |argServer, action, argId|
		var infoPath = this.class.prTempPath ++ ".yaml";
		server = argServer;
		options = server.options;
		if(server.isLocal.not) {
			Error("TenzModel: % is not on this machine; loading reads the model description from a file".format(
				server.name)).throw
		};
		if(server.serverRunning.not) {
			Error("TenzModel: server % is not running; boot it before loading %".format(server.name, path)).throw
		};
		this.class.prCheckFile(path);
		forkIfNeeded {
			server.sendMsg('/cmd', '/tenz_load', argId, path, infoPath);
			server.sync;
			if(File.exists(infoPath).not) {
				Error("TenzModel: server % could not load % (see its console)".format(server.name, path)).throw
			};
			protect { this.prReadInfo(infoPath) } { File.delete(infoPath) };
			action.value(this);
		};
	}

	prDescribe { |argId, argOptions, argProgram|
		var base = this.class.prTempPath, infoPath = base ++ ".yaml", logPath = base ++ ".log";
		var command, log;
		options = argOptions;
		program = argProgram;
		this.class.prCheckFile(path);
		Score.write([
			[0.0, ['/cmd', '/tenz_load', argId, path, infoPath]],
			[0.01, [\c_set, 0, 0]]
		], base ++ ".osc");
		// A port of its own keeps this run apart from servers that are running already.
		command = "% -N % _ % 48000 WAV float % > % 2>&1".format(program, (base ++ ".osc").quote,
			(base ++ ".wav").quote, options.asOptionsString(rrand(20000, 60000)), logPath.quote);
		command.systemCmd;
		protect {
			if(File.exists(infoPath).not) {
				// The server's own lines, without LibTorch's stack frames.
				log = if(File.exists(logPath)) { File.readAllString(logPath).split($\n) } { [] };
				log = log.reject { |line| line.beginsWith("frame #") or: { line.beginsWith("Exception raised") } };
				if(log.any { |line| line.contains("/cmd failed") }) {
					log = log.add("(the server did not find the TenzUGens plug-in: check options.ugenPluginsPath)")
				};
				Error("TenzModel: % could not load %:\n%".format(program, path, log.join("\n"))).throw
			};
			this.prReadInfo(infoPath);
		} {
			[".osc", ".wav", ".yaml", ".log"].do { |ext| File.delete(base ++ ext) };
		};
	}

	// The model buffer size for a request, or nil, with a warning, when the unit would be silent.
	// A size that a ratio does not divide is refused: the model call would fail at every buffer.
	prCheckBufferSize { |desc, request|
		var size = this.bufferSizeFor(request), block = this.blockSize;
		var channels = max(desc.inDim, desc.outDim);
		[desc.inRatio, desc.outRatio].do { |ratio|
			if(ratio > 0 and: { size % ratio != 0 }) {
				Error("TenzModel: buffer size % of method '%' is not a multiple of its ratio %".format(
					size, desc.name, ratio)).throw
			}
		};
		case
		{ size < block } {
			"TenzModel: buffer size % of method '%' is below the block size %; the unit will be silent".format(
				size, desc.name, block).warn;
			^nil
		}
		// The unit's own limits: a power of two in the signed 32-bit range, and as many samples
		// in all its channels.
		{ size > (1 << 30) or: { channels * size.asFloat > 2147483647 } } {
			"TenzModel: buffer size % of method '%' is larger than the unit supports; the unit will be silent".format(
				size, desc.name).warn;
			^nil
		};
		^size
	}

	// The input channels of a method as audio-rate UGens; refuses a wrong count or a missing one.
	prInputChannels { |desc, input|
		var channels = if(input.isNil) { [] } { input.asArray.flat };
		if(channels.size != desc.inDim) {
			Error("TenzModel: method '%' expects % input channel%, got %".format(
				desc.name, desc.inDim, this.prPlural(desc.inDim), channels.size)).throw
		};
		channels.do { |channel, i|
			if(channel.isNil) {
				Error("TenzModel: input channel % of % of method '%' is nil".format(i + 1, desc.inDim, desc.name)).throw
			};
			if(channel.isValidUGenInput.not) {
				Error("TenzModel: input channel % of method '%' is not a signal: %".format(
					i + 1, desc.name, channel.cs)).throw
			}
		};
		^channels.collect { |channel| if(channel.rate == \audio) { channel } { K2A.ar(channel) } }
	}

	prPlural { |n| ^if(n == 1) { "" } { "s" } }

	// The values of a setting as the texts the model's setter converts. The language does not
	// know the setter's parameter types, so it refuses what no setter can take: no value, nil,
	// arrays (several values go as several arguments), NaN, other objects, and text that starts
	// like a number but is none ("2x"), which a number setting would read as its first digits.
	prSettingTexts { |setting, values|
		var refuse = { |why| Error("TenzModel: setting '%' %".format(setting, why)).throw };
		if(values.isEmpty) { refuse.("needs a value") };
		^values.collect { |value|
			case
			{ value.isNil } { refuse.("can't take nil") }
			{ value.isString or: { value.isKindOf(Symbol) } } {
				value = value.asString;
				if(value.findRegexp("^[ \t]*[-+]?\\.?[0-9]").notEmpty and: { this.class.prIsNumberText(value).not }) {
					refuse.("can't take % as a number".format(value.cs))
				};
				value
			}
			{ value.isKindOf(Boolean) } { value.asString }
			{ value.isNumber } {
				if(value.isNaN) { refuse.("can't take nan") };
				value.asString
			}
			{ value.isSequenceableCollection } {
				refuse.("takes one value per parameter, not the array %; give several values as separate arguments"
					.format(value.cs))
			}
			{ refuse.("can't take %: give a number, a Boolean or a String".format(value.cs)) }
		}
	}

	*prIsNumberText { |text|
		^text.stripWhiteSpace.findRegexp("^[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?$").notEmpty
	}

	prCheckDescribed {
		if(methods.isNil) {
			Error("TenzModel: % is not described yet; wait for load (s.sync or its action)".format(path)).throw
		}
	}

	prCheckServer {
		if(server.isNil) {
			Error("TenzModel: % was described for a Score; use setMsg and loadMsg there".format(path)).throw
		}
	}

	prBufferNumber { |buffer, what|
		^case
		{ buffer.isKindOf(Buffer) } { buffer.bufnum }
		{ buffer.isInteger } { buffer }
		{ Error("TenzModel: process needs a Buffer or a buffer number as %, not %".format(what, buffer.cs)).throw }
	}

	prNames { |names| ^if(names.isEmpty) { "none" } { names.join(", ") } }

	*prAbsolutePath { |path|
		if(path.isNil) { Error("TenzModel: no model path given").throw };
		^path.asString.standardizePath.absolutePath
	}

	*prCheckFile { |path|
		if(File.exists(path).not) { Error("TenzModel: no model file at %".format(path)).throw }
	}

	*prTempPath { ^PathName.tmp +/+ "tenz_%_%".format(thisProcess.pid, UniqueID.next) }
}
