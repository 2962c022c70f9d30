// A TorchScript model loaded into a server, as the language sees it: its id, methods and settings,
// read back from the model info report that the server writes on "/tenz_load".
TenzModel {
	classvar <>defaultBufferSize = 2048;
	// What each id held, per server (by name) and for Scores: the model last loaded or described
	// under it. Kept across reboots, so that a file taking over an id can be said, and so that a
	// TenzUGen built by id can count its method's inputs.
	classvar held;

	var <path, <server, <id, <modelPath, <minBufferSize, <methods, <settings, <options, program;

	// Real time: loads the model into a running local server. Inside a Routine this waits for the
	// load and returns the described model; outside it returns at once and describes it later.
	// The action receives the model when it is ready.
	// A load of a path loaded with an automatic id (-1) before goes back to that id: running the
	// same block again does not pile up copies of the model.
	*load { |path, server, action, id = -1|
		id = this.prCheckId(id);
		^this.newCopyArgs(this.prAbsolutePath(path)).prLoad(server ? Server.default, action, id)
	}

	// Offline: describes the model with a short non-real-time run of the server program, so that
	// SynthDefs for a Score can be built before the Score is rendered. The Score loads it with
	// loadMsg under the same id.
	*describe { |path, id = 0, options, program|
		id = this.prCheckId(id);
		^this.newCopyArgs(this.prAbsolutePath(path)).prDescribe(id, options ? Score.options,
			program ? Score.program)
	}

	// Prints the info report of every model loaded in the server on the server's console.
	*queryAll { |server|
		(server ? Server.default).sendMsg('/cmd', '/tenz_query', -1)
	}

	// Removes every model from the server. Inside a Routine this waits until the server is done;
	// the action runs then.
	*freeAll { |server, action|
		this.prFree(server ? Server.default, -1, action)
	}

	// The Score message that removes every model.
	*freeAllMsg { ^['/cmd', '/tenz_free', -1] }

	// The input count of method methodIndex of the model under modelId, as the models that this
	// language loaded or described under that id agree on it; nil when none did, when they differ,
	// or when the id or index is not a number known now (a control).
	*inputCountFor { |modelId, methodIndex|
		var counts;
		if(held.isNil or: { modelId.isNumber.not } or: { methodIndex.isNumber.not }) { ^nil };
		if(modelId.frac != 0 or: { methodIndex.frac != 0 }) { ^nil };
		counts = held.values.collect { |ids| ids[modelId.asInteger] }.reject(_.isNil).collect { |model|
			model.methods !? { |m| m[methodIndex.asInteger] } !? { |desc| desc.inDim }
		}.asSet;
		^if(counts.size == 1 and: { counts.includes(nil).not }) { counts.asArray[0] } { nil }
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
	// Input in a whole multiple of the method's channels expands into that many units (voices),
	// each on its own consecutive group of channels, as SuperCollider's units expand over arrays.
	ar { |method, input, bufferSize|
		var desc = this.method(method);
		var voices = this.prVoices(desc, input);
		bufferSize = bufferSize ? defaultBufferSize;
		if(bufferSize.isNumber) { this.prCheckBufferSize(desc, bufferSize) };
		^this.prOneOrMany(voices.collect { |channels|
			TenzUGen.prVoice(desc.outDim, id, desc.index, bufferSize, channels)
		})
	}

	// Inside a SynthDef: the method's output mixed with its input, the input delayed by exactly the
	// unit's latency so that both line up. mix 0 is the input alone, 1 the output alone. Needs a
	// method with one input, or as many inputs as outputs; a one-channel input is mixed into every
	// output. Expands into voices as ar does, each mixed with its own input.
	arMix { |method, input, bufferSize, mix = 1, realTime|
		var desc = this.method(method);
		var voices = this.prVoices(desc, input);
		var size = bufferSize ? defaultBufferSize, delay;
		if(size.isNumber.not) {
			Error("TenzModel: arMix needs a number as bufferSize, not %, to know the latency".format(size)).throw
		};
		if(desc.inDim == 0 or: { desc.inDim != 1 and: { desc.inDim != desc.outDim } }) {
			Error("TenzModel: arMix can't pair the % input channel% of method '%' with its % output%".format(
				desc.inDim, this.prPlural(desc.inDim), desc.name, desc.outDim, this.prPlural(desc.outDim))).throw
		};
		delay = this.latency(method, size, realTime);
		^this.prOneOrMany(voices.collect { |channels|
			var wet = this.ar(method, channels, size).asArray, dry;
			// Half a sample more than the delay: DelayN truncates the delay in samples, and a product
			// of floats that lands just below a whole number would lose a sample.
			if(delay > 0) { channels = DelayN.ar(channels, (delay + 1) * SampleDur.ir, (delay + 0.5) * SampleDur.ir) };
			dry = wet.collect { |w, i| channels.wrapAt(i) };
			// The ends give each side as it is; between them dry + (mix * (wet - dry)) keeps a sample
			// that both sides hold alike exact.
			wet = case
				{ mix == 1 } { wet }
				{ mix == 0 } { dry }
				{ wet.collect { |w, i| dry[i] + (mix * (w - dry[i])) } };
			if(wet.size == 1) { wet[0] } { wet }
		})
	}

	// Inside a SynthDef: frees the synth (as doneAction 2 would) once src is done and the model's
	// output for the last input has come out, its latency later. A synth freed when its envelope
	// ends would cut the model's output off: that output comes a latency after its input. src is a
	// UGen that finishes, such as the EnvGen of the note without a doneAction of its own.
	freeSelfWhenDone { |method, src, bufferSize, realTime|
		var size = bufferSize ? defaultBufferSize, samples;
		if(size.isNumber.not) {
			Error("TenzModel: freeSelfWhenDone needs a number as bufferSize, not %, to know the latency".format(
				size)).throw
		};
		if(src.isKindOf(UGen).not) {
			Error("TenzModel: freeSelfWhenDone needs a UGen that finishes (an EnvGen, a Line), not %".format(
				src.cs)).throw
		};
		// One block more than the latency: the block in which src ends may still hold input.
		samples = this.latency(method, size, realTime) + this.blockSize;
		^FreeSelf.kr(TDelay.kr(Done.kr(src), samples * SampleDur.ir))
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
	// Boolean becomes 1 or 0, and anything else that is not a number or a signal is refused, as
	// NaN and infinities are (the server refuses a signal's own NaN the same way).
	setKr { |setting, value|
		var index = this.settingIndex(setting);
		value = case { value == true } { 1 } { value == false } { 0 } { value };
		if(value.isNumber.not and: { value.isKindOf(UGen).not }) {
			Error("TenzModel: setting '%' can't take % in a synth: give a number, a Boolean or a signal".format(
				setting, value.cs)).throw
		};
		if(value.isNumber and: { this.class.prIsFinite(value).not }) {
			Error("TenzModel: setting '%' can't take %: give a finite number".format(setting, this.class.prShown(value))).throw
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

	// Reads a setting through a short-lived synth; the action receives the value as a Float. The
	// synth answers after 0.2 s: the server reads a setting back after each buffer of a playing
	// voice once something reads it, so by then the value is at most one model buffer old (for
	// buffers up to 8192 samples), also a value the model changes as it plays.
	get { |setting, action|
		var index = this.settingIndex(setting);
		this.prCheckServer;
		forkIfNeeded {
			var synth, replies;
			SynthDef(\tenzModelGet, { |modelId = 0, settingIndex = 0|
				var value = TenzGet.kr(modelId, settingIndex);
				SendReply.kr(Impulse.kr(20) * (Sweep.kr(0, 1) >= 0.2), '/tenzModelGet', value)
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

	// Removes the model from its server: its units go silent and a later load may take the id.
	// Inside a Routine this waits until the server is done; the action receives the model then.
	free { |action|
		this.prCheckDescribed;
		this.prCheckServer;
		this.class.prFree(server, id, { action.value(this) })
	}

	// The Score message that removes the model.
	freeMsg {
		this.prCheckDescribed;
		^['/cmd', '/tenz_free', id]
	}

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
		this.prRemember;
	}

	// Notes what this id now holds; says once when it held another file before (also before a
	// reboot of the server), since SynthDefs built by id for that file now play this one.
	prRemember {
		var key = server !? { |s| s.name } ?? { '(score)' }, ids, before;
		held = held ?? { IdentityDictionary.new };
		ids = held[key] ?? { Dictionary.new };
		held[key] = ids;
		before = ids[id];
		if(server.notNil and: { before.notNil } and: { before.path != path }) {
			"TenzModel: id % held model % before; SynthDefs built for it now play %".format(id, before.path, path).postln
		};
		ids[id] = this;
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
			// What the server said about the model (a method it left out, a test call that failed)
			// matters as much here as in a real-time server's console.
			if(File.exists(logPath)) {
				File.readAllString(logPath).split($\n).do { |line|
					if(line.beginsWith("TenzBackend: warning: ")) { line.postln }
				}
			};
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

	// The input channels of a method as audio-rate UGens, one group of inDim channels per voice;
	// refuses a count that is not a whole multiple of inDim, and a missing channel.
	prVoices { |desc, input|
		var channels = if(input.isNil) { [] } { input.asArray.flat };
		var voices = if(desc.inDim > 0) { channels.size div: desc.inDim } { 1 };
		if(channels.size != (voices * desc.inDim) or: { voices == 0 }) {
			Error(("TenzModel: method '%' expects % input channel%, got %" ++ if(desc.inDim > 1) {
				" (several voices take a whole multiple of %)".format(desc.inDim) } { "" }).format(
				desc.name, desc.inDim, this.prPlural(desc.inDim), channels.size)).throw
		};
		^this.prInputChannels(desc, channels).clump(max(desc.inDim, 1)).extend(voices, [])
	}

	// One voice as it is, several as an array of voices.
	prOneOrMany { |voices| ^if(voices.size == 1) { voices[0] } { voices } }

	// The input channels as audio-rate UGens; refuses a missing one.
	prInputChannels { |desc, channels|
		channels.do { |channel, i|
			if(channel.isNil) {
				Error("TenzModel: input channel % of % of method '%' is nil".format(i + 1, channels.size, desc.name)).throw
			};
			if(channel.isValidUGenInput.not) {
				Error("TenzModel: input channel % of method '%' is not a signal: %".format(
					i + 1, desc.name, channel.cs)).throw
			}
		};
		^channels.collect { |channel| if(channel.rate == \audio) { channel } { K2A.ar(channel) } }
	}

	prPlural { |n| ^if(n == 1) { "" } { "s" } }

	// Sends "/tenz_free" for id (-1: every model); inside a Routine waits as load does, for the
	// server to answer a /sync after the command.
	*prFree { |server, id, action|
		if(server.serverRunning.not) {
			Error("TenzModel: server % is not running; there is nothing to free".format(server.name)).throw
		};
		forkIfNeeded {
			server.sendMsg('/cmd', '/tenz_free', id);
			server.sync;
			action.value;
		}
	}

	// The values of a setting as the texts the model's setter converts. The language does not
	// know the setter's parameter types, so it refuses only what no setter can take: no value,
	// nil, arrays (several values go as several arguments), NaN and infinities, other objects.
	// Text goes as it is ("8bit" to a text setting); the server refuses text that is not a number
	// for a number parameter, and too many or too few values, in one line naming the setting.
	prSettingTexts { |setting, values|
		var refuse = { |why| Error("TenzModel: setting '%' %".format(setting, why)).throw };
		if(values.isEmpty) { refuse.("needs a value") };
		^values.collect { |value|
			case
			{ value.isNil } { refuse.("can't take nil") }
			{ value.isString or: { value.isKindOf(Symbol) } } { value.asString }
			{ value.isKindOf(Boolean) } { value.asString }
			{ value.isNumber } {
				if(this.class.prIsFinite(value).not) {
					refuse.("can't take %: give a finite number".format(this.class.prShown(value)))
				};
				this.class.prNumberText(value)
			}
			{ value.isSequenceableCollection } {
				refuse.("takes one value per parameter, not the array %; give several values as separate arguments"
					.format(value.cs))
			}
			{ refuse.("can't take %: give a number, a Boolean or a String".format(value.cs)) }
		}
	}

	// NaN as "nan" whatever its sign bit (0 / 0 posts as -nan).
	*prShown { |number| ^if(number.isNaN) { "nan" } { number } }

	*prIsFinite { |number| ^number.isKindOf(Integer) or: { number.isNaN.not and: { number.abs != inf } } }

	// The shortest text that reads back to the same number: a setter taking a double gets every
	// digit the language had (0.123456789, not six of them), and 0.5 stays "0.5".
	*prNumberText { |number|
		var text;
		if(number.isKindOf(Integer)) { ^number.asString };
		(1..17).do { |digits|
			text = number.asStringPrec(digits);
			if(text.asFloat == number) { ^text }
		};
		^number.asStringPrec(17)
	}

	// Ids follow the server's one rule: -1 for a free id, else a whole number from 0 to 65535.
	*prCheckId { |id|
		if(id.isNumber.not or: { id.isKindOf(Integer).not and: { id.isNaN or: { id.frac != 0 } } }
			or: { id < -1 or: { id > 65535 } }) {
			Error("TenzModel: model id % is not an id from 0 to 65535, nor -1 for a free one".format(id.cs)).throw
		};
		^id.asInteger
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
