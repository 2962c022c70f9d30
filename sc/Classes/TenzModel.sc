// A TorchScript model loaded into a server, as the language sees it: its id, methods and settings,
// read back from the model info report that the server writes on "/tenz_load".
TenzModel {
	classvar <>defaultBufferSize = 2048;

	var <path, <server, <id, <modelPath, <minBufferSize, <methods, <settings, <options;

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
	// output channel of the method. A negative bufferSize runs the model on the audio thread.
	ar { |method, input, bufferSize|
		var desc = this.method(method);
		var channels = if(input.isNil) { [] } { input.asArray.flat };
		if(channels.size != desc.inDim) {
			Error("TenzModel: method '%' expects % input channel%, got %".format(
				desc.name, desc.inDim, if(desc.inDim == 1) { "" } { "s" }, channels.size)).throw
		};
		bufferSize = bufferSize ? defaultBufferSize;
		if(bufferSize.isNumber) { this.prCheckBufferSize(desc, bufferSize.asInteger) };
		channels = channels.collect { |channel| if(channel.rate == \audio) { channel } { K2A.ar(channel) } };
		^TenzUGen.ar(desc.outDim, id, desc.index, bufferSize, *channels)
	}

	// Inside a SynthDef: writes a setting every control block.
	setKr { |setting, value| ^TenzSet.kr(id, this.settingIndex(setting), value) }

	// Inside a SynthDef: reads a setting every control block.
	getKr { |setting| ^TenzGet.kr(id, this.settingIndex(setting)) }

	// Changes a setting now, in the server the model was loaded into.
	set { |setting, value|
		var msg;
		if(value.isKindOf(UGen)) {
			Error("TenzModel: set sends a command; inside a SynthDef use setKr(%, ...)".format(setting.cs)).throw
		};
		msg = this.setMsg(setting, value);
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

	// Prints this model's info report on the server's console.
	query { this.prCheckServer; server.sendMsg('/cmd', '/tenz_query', id) }

	// Score messages.
	loadMsg { |infoPath|
		this.prCheckDescribed;
		^['/cmd', '/tenz_load', id, path] ++ if(infoPath.notNil) { [infoPath.asString] } { [] }
	}

	setMsg { |setting, value| ^['/cmd', '/tenz_set', id, this.settingIndex(setting), value.asString] }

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

	// The model buffer size the unit will use for a requested size.
	bufferSizeFor { |request|
		this.prCheckDescribed;
		^case
			{ request < 0 } { minBufferSize }
			{ request < minBufferSize } { minBufferSize }
			{ request.nextPowerOfTwo }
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

	prDescribe { |argId, argOptions, program|
		var base = this.class.prTempPath, infoPath = base ++ ".yaml", logPath = base ++ ".log";
		var command, log;
		options = argOptions;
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

	prCheckBufferSize { |desc, request|
		var size = this.bufferSizeFor(request);
		var blockSize = options !? { |o| o.blockSize };
		[desc.inRatio, desc.outRatio].do { |ratio|
			if(ratio > 0 and: { size % ratio != 0 }) {
				Error("TenzModel: buffer size % of method '%' is not a multiple of its ratio %".format(
					size, desc.name, ratio)).throw
			}
		};
		if(blockSize.notNil and: { size < blockSize }) {
			"TenzModel: buffer size % of method '%' is below the block size %; the unit will be silent".format(
				size, desc.name, blockSize).warn
		};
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
